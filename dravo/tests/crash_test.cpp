// SIGKILL at random moments: a child process inserts and flushes records, reporting each key
// once its flush has returned; after every kill the database must open and hold every
// acknowledged record byte for byte.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <random>
#include <string>

#include "support/db_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_child.hpp"

namespace dravo::test {
namespace {

constexpr std::uint64_t kSegmentSize = 8192;  // blob threshold 1996 bytes: leaves spill often
constexpr std::uint64_t kKeySpace = 700;      // later rounds overwrite earlier keys

std::string crash_key(std::uint64_t seq) {
  return "file:/home/user/Documents/project-" + std::to_string(seq % kKeySpace % 37) + "/notes-" +
         std::to_string(seq % kKeySpace) + ".md";
}

// Lengths across the blob threshold of a whole leaf, and a few single values over it.
std::string crash_value(std::uint64_t seq) {
  const std::size_t len = seq % 11 == 0 ? 2500 + seq % 1500 : 1 + (seq * 7919) % 400;
  return value_for(crash_key(seq), seq, len);
}

Config crash_config(const std::filesystem::path& dir) {
  Config c;
  c.path(dir).segment_size(kSegmentSize).cache_capacity(1 << 16);
  return c;
}

// The writer. Record numbers start at DRAVO_CRASH_FIRST so every round writes new versions.
TEST(CrashChild, DISABLED_InsertFlushReport) {
  const std::string dir = child_env("DRAVO_CRASH_DIR");
  if (dir.empty()) GTEST_SKIP() << "run by CrashTest only";
  const std::uint64_t first = std::stoull(child_env("DRAVO_CRASH_FIRST"));
  auto db = crash_config(dir).open();
  if (!db) {
    report_line("open failed: " + db.error().display());
    return;
  }
  for (std::uint64_t seq = first; seq < first + 1'000'000; ++seq) {
    if (!db->insert(crash_key(seq), IVec(crash_value(seq)))) return;
    if (!db->flush()) return;
    if (!report_line(std::to_string(seq))) return;
  }
}

TEST(CrashTest, EveryAcknowledgedRecordSurvivesSigkill) {
  const base::TempDir dir = test::make_temp_dir();
  std::mt19937 rng(20261216);
  std::map<std::string, std::uint64_t> acked;  // key -> record number of its durable value
  std::uint64_t next_seq = 0;
  const int rounds = 60;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  int rounds_done = 0;

  for (int round = 0; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
    const std::uint64_t first = next_seq;
    auto child = TestChild::spawn(
        "CrashChild.DISABLED_InsertFlushReport",
        {{"DRAVO_CRASH_DIR", dir.path().string()}, {"DRAVO_CRASH_FIRST", std::to_string(first)}});
    ASSERT_TRUE(child.started());
    // Most rounds are killed while writing; every fifth at a random moment from the start,
    // which may fall into the open and its recovery.
    if (round % 5 != 4) {
      const bool wrote = child.read_some(std::chrono::seconds(20));
      ASSERT_TRUE(wrote) << "round " << round << ": child never acknowledged a record";
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (30 * kSlowdown)));
    }
    child.kill_now();
    const int status = child.wait(std::chrono::seconds(10));
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "status " << status;
    child.read_to_end(std::chrono::seconds(2));
    for (const auto& line : child.lines()) {
      ASSERT_FALSE(line.starts_with("open failed")) << "round " << round << ": " << line;
      const std::uint64_t seq = std::stoull(line);
      ASSERT_EQ(seq, next_seq) << "acknowledgements out of order";
      acked[crash_key(seq)] = seq;
      ++next_seq;
    }

    // The record in flight at the kill may or may not have become durable; nothing else may
    // differ from the acknowledged state.
    const std::uint64_t in_flight = next_seq;
    auto db = crash_config(dir.path()).open();
    ASSERT_TRUE(db.has_value()) << "round " << round << ": " << db.error().display();
    auto all = scan_all(*db, "file:");
    ASSERT_TRUE(all.has_value()) << all.error();
    std::size_t matched = 0;
    for (const auto& [k, v] : *all) {
      const auto a = acked.find(k);
      const bool is_in_flight = k == crash_key(in_flight) && v == crash_value(in_flight);
      if (is_in_flight) {
        acked[k] = in_flight;
        next_seq = in_flight + 1;  // durable now: later rounds must keep it
      } else {
        ASSERT_NE(a, acked.end()) << "round " << round << ": key never acknowledged " << k;
        ASSERT_EQ(v, crash_value(a->second)) << "round " << round << ": wrong bytes under " << k;
      }
      ++matched;
    }
    ASSERT_EQ(matched, acked.size()) << "round " << round << ": acknowledged records lost";
    ++rounds_done;
  }
  EXPECT_GE(rounds_done, 50 / kSlowdown) << "too few rounds inside the time bound";
  EXPECT_GT(acked.size(), 100u);
}

}  // namespace
}  // namespace dravo::test
