// The snapshot a clean close writes must say exactly what a replay of the log would: the next open
// trusts it instead of reading the log this process wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/db_fixture.hpp"
#include "support/temp_dir.hpp"

namespace dravo::test {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::vector<std::uint8_t>> snapshots_in(const fs::path& dir) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("snap.", 0) == 0) out[name] = read_file(e.path());
  }
  return out;
}

void put_snapshots(const fs::path& dir,
                   const std::map<std::string, std::vector<std::uint8_t>>& snaps) {
  for (const auto& [name, _] : snapshots_in(dir)) fs::remove(dir / name);
  for (const auto& [name, bytes] : snaps) {
    std::FILE* f = std::fopen((dir / name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
}

// One writing session: overwrites with sizes from a few bytes to past the blob threshold of the
// small segments, so pages split, spill into blob files, page out, collect links and are
// relocated by the cleaner.
void write_session(const Config& config, int session, std::map<std::string, std::string>& model) {
  auto db = config.open();
  ASSERT_TRUE(db.has_value()) << db.error().display();
  for (int i = 0; i < 400; ++i) {
    const std::string key = "file:" + std::to_string((i * 7 + session * 13) % 150);
    const auto len = static_cast<std::size_t>(i % 9 == 0 ? 700 : i % 40);
    const std::string value = value_for(key, static_cast<std::uint64_t>(session * 1000 + i), len);
    ASSERT_TRUE(db->insert(key, IVec(value)).has_value());
    model[key] = value;
    if (i % 50 == 0) {
      ASSERT_TRUE(db->flush().has_value());
    }
  }
}

void expect_contents(const Config& config, const std::map<std::string, std::string>& model) {
  auto db = config.open();
  ASSERT_TRUE(db.has_value()) << db.error().display();
  auto all = scan_all(*db, "file:");
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(*all, Pairs(model.begin(), model.end()));
}

TEST(CloseSnapshot, IsWhatAReplayOfTheLogWrites) {
  if (engine_is_standin()) GTEST_SKIP() << "no engine files";
  for (const SmallSettings s :
       {SmallSettings{}, SmallSettings{.segment_size = 4096, .cache_capacity = 1 << 20}}) {
    const base::TempDir dir = test::make_temp_dir();
    const Config config = small_config(dir.path(), s);
    std::map<std::string, std::string> model;
    write_session(config, 1, model);
    const auto first = snapshots_in(dir.path());
    ASSERT_EQ(first.size(), 1u) << "a clean close leaves one snapshot";

    write_session(config, 2, model);
    const auto closed = snapshots_in(dir.path());
    ASSERT_EQ(closed.size(), 1u);
    ASSERT_NE(closed.begin()->first, first.begin()->first)
        << "the second close covers the second session";

    // Without the second close's snapshot, the open replays the second session from the first one.
    put_snapshots(dir.path(), first);
    expect_contents(config, model);
    EXPECT_EQ(snapshots_in(dir.path()), closed) << "segment size " << s.segment_size;
    // An open that writes nothing leaves the snapshot as it found it.
    expect_contents(config, model);
    EXPECT_EQ(snapshots_in(dir.path()), closed);
  }
}

}  // namespace
}  // namespace dravo::test
