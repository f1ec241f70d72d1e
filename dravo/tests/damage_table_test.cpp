// Single flipped bytes in a closed store, seen through the public interface: every open either
// recovers every pair, or refuses with Corruption and leaves the files as they were, or opens and
// a salvaging scan yields every pair outside the ranges it reports. Never fewer pairs without a
// report, never a wrong value. Read-only opens are held to the same, and change no file at all.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "support/db_fixture.hpp"
#include "support/temp_dir.hpp"

namespace dravo::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSeg = 16384;
constexpr int kSessions = 4;
constexpr int kPerSession = 500;

std::string key_of(int i) { return fmt::format("file:{:05}", i); }
std::string value_of(int i) { return value_for(key_of(i), 1, 40 + static_cast<std::size_t>(i % 97)); }

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void flip(const fs::path& p, std::uint64_t at) {
  auto b = read_file(p);
  ASSERT_LT(at, b.size()) << p;
  b[at] ^= 0x40;
  write_file(p, b);
}

std::map<std::string, std::vector<std::uint8_t>> files_of(const fs::path& dir) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : "")] =
        e.is_directory() ? std::vector<std::uint8_t>{} : read_file(e.path());
  }
  return out;
}

std::optional<fs::path> snapshot_of(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("snap.")) return e.path();
  }
  return std::nullopt;
}

// A store of kSessions * kPerSession pairs written in sessions, each flushed and closed.
void build_store(const fs::path& dir) {
  for (int s = 0; s < kSessions; ++s) {
    auto db = small_config(dir, {.segment_size = kSeg, .cache_capacity = 1 << 20}).open();
    ASSERT_TRUE(db) << db.error().display();
    for (int i = s * kPerSession; i < (s + 1) * kPerSession; ++i) {
      ASSERT_TRUE(db->insert(key_of(i), IVec(value_of(i))));
    }
    ASSERT_TRUE(db->flush());
  }
}

enum class Verdict { Everything, Refused, SalvagedAndReported, SilentLoss, WrongValue, OtherError, ChangedFiles };

const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::Everything: return "recovers everything";
    case Verdict::Refused: return "refused, files unchanged";
    case Verdict::SalvagedAndReported: return "all outside the reported ranges";
    case Verdict::SilentLoss: return "SILENT LOSS";
    case Verdict::WrongValue: return "WRONG VALUE";
    case Verdict::OtherError: return "OTHER ERROR";
    case Verdict::ChangedFiles: return "REFUSED BUT CHANGED FILES";
  }
  return "?";
}

bool covered(const std::vector<SkippedRange>& skipped, const std::string& key) {
  const IVec k(key);
  return std::any_of(skipped.begin(), skipped.end(),
                     [&](const SkippedRange& r) { return !(k < r.lo) && (!r.hi || k < *r.hi); });
}

// Opens the folder as given and judges what it serves; `detail` gets the why.
Verdict judge(const fs::path& dir, bool read_only, std::string& detail) {
  const auto before = files_of(dir);
  auto db = small_config(dir, {.segment_size = kSeg, .cache_capacity = 1 << 20}).read_only(read_only).open();
  if (!db) {
    detail = db.error().display();
    if (!db.error().is(Error::Kind::Corruption)) return Verdict::OtherError;
    return files_of(dir) == before ? Verdict::Refused : Verdict::ChangedFiles;
  }
  std::map<std::string, std::string> got;
  std::vector<SkippedRange> skipped;
  {
    Iter it = db->scan_prefix_salvaging("file:");
    for (int guard = 0; guard < 100000; ++guard) {
      auto next = it.next();
      if (!next) {
        detail = "scan: " + next.error().display();
        return Verdict::OtherError;
      }
      if (!*next) break;
      got[(*next)->first.to_string()] = (*next)->second.to_string();
    }
    skipped = it.skipped();
  }
  Verdict v = skipped.empty() ? Verdict::Everything : Verdict::SalvagedAndReported;
  int missing = 0;
  for (int i = 0; i < kSessions * kPerSession; ++i) {
    auto found = got.find(key_of(i));
    if (found == got.end()) {
      if (!covered(skipped, key_of(i))) {
        ++missing;
        v = Verdict::SilentLoss;
      }
    } else if (found->second != value_of(i)) {
      detail = "wrong value under " + key_of(i);
      return Verdict::WrongValue;
    }
  }
  detail = fmt::format("{} pairs, {} ranges skipped, {} missing unreported", got.size(), skipped.size(), missing);
  db = tl::unexpected(Error::unsupported("closed"));
  if (read_only && files_of(dir) != before) return Verdict::ChangedFiles;
  return v;
}

struct Damage {
  std::string name;
  std::function<void(const fs::path&)> apply;
};

TEST(DamageTable, EveryFlippedByteIsRecoveredRefusedOrReported) {
  const base::TempDir scratch = make_temp_dir();
  const fs::path origin = scratch.path() / "origin";
  build_store(origin);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::uint64_t db_len = read_file(origin / "db").size();
  ASSERT_GT(db_len, 3 * kSeg) << "the store must span several segments";
  const auto snap = snapshot_of(origin);
  ASSERT_TRUE(snap);
  const std::uint64_t snap_len = read_file(*snap).size();

  // The header and first message of the first, a middle and the last two segments (checksum,
  // Lsn, stable Lsn, message checksum, kind), and a spread over the whole file.
  std::set<std::uint64_t> offsets{100, 1000, 10000};
  const std::uint64_t slots = (db_len + kSeg - 1) / kSeg;
  for (std::uint64_t slot : {std::uint64_t{0}, slots / 2, slots - 2, slots - 1}) {
    for (std::uint64_t off : {0u, 7u, 16u, 20u, 24u}) offsets.insert(slot * kSeg + off);
  }
  for (int k = 1; k < 20; ++k) offsets.insert(db_len * static_cast<std::uint64_t>(k) / 20);

  std::vector<Damage> damages;
  for (std::uint64_t at : offsets) {
    if (at >= db_len) continue;
    damages.push_back({fmt::format("db byte {}", at), [at](const fs::path& d) { flip(d / "db", at); }});
    damages.push_back({fmt::format("db byte {}, no snapshot", at), [at](const fs::path& d) {
                         flip(d / "db", at);
                         fs::remove(*snapshot_of(d));
                       }});
  }
  damages.push_back({"no snapshot", [](const fs::path& d) { fs::remove(*snapshot_of(d)); }});
  for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{8}, snap_len / 2, snap_len - 12, snap_len - 1}) {
    damages.push_back({fmt::format("snapshot byte {}", at), [at](const fs::path& d) { flip(*snapshot_of(d), at); }});
  }

  std::map<Verdict, int> tally;
  for (const Damage& d : damages) {
    for (bool read_only : {true, false}) {
      const fs::path dir = scratch.path() / "case";
      fs::remove_all(dir);
      fs::copy(origin, dir, fs::copy_options::recursive);
      d.apply(dir);
      std::string detail;
      const Verdict v = judge(dir, read_only, detail);
      ++tally[v];
      const std::string name = d.name + (read_only ? " (read-only)" : "");
      EXPECT_TRUE(v == Verdict::Everything || v == Verdict::Refused || v == Verdict::SalvagedAndReported)
          << name << ": " << verdict_name(v) << ": " << detail;
      std::printf("%s: %s (%s)\n", name.c_str(), verdict_name(v), detail.c_str());
    }
  }
  for (const auto& [v, n] : tally) std::printf("%-34s %d\n", verdict_name(v), n);
}

// The snapshot is a cache of the log: without it (removed, or damaged) a store whose oldest
// segments were cleaned and reused over several sessions still opens from the log alone.
TEST(DamageTable, StoreOpensFromTheLogAloneAfterItsSegmentsWereReused) {
  const base::TempDir scratch = make_temp_dir();
  const fs::path dir = scratch.path() / "store";
  const SmallSettings settings{.segment_size = 1024, .cache_capacity = 1 << 16};
  std::map<std::string, std::string> want;
  for (int session = 0; session < 6; ++session) {
    auto db = small_config(dir, settings).open();
    ASSERT_TRUE(db) << session << ": " << db.error().display();
    for (int i = 0; i < 300; ++i) {
      // Rewrites of earlier keys leave old segments empty, so the cleaner frees and reuses them.
      const std::string key = key_of((i * 7 + session * 13) % 400);
      const std::string value = value_for(key, static_cast<std::uint64_t>(session), 20 + static_cast<std::size_t>(i % 30));
      ASSERT_TRUE(db->insert(key, IVec(value)));
      want[key] = value;
    }
    ASSERT_TRUE(db->flush());
  }
  const auto snap = snapshot_of(dir);
  ASSERT_TRUE(snap);
  const auto snapshot_bytes = read_file(*snap);
  for (const char* how : {"removed", "damaged"}) {
    if (std::string_view(how) == "removed") {
      fs::remove(*snap);
    } else {
      auto b = snapshot_bytes;
      b[b.size() / 2] ^= 0x40;
      write_file(*snap, b);
    }
    for (bool read_only : {true, false}) {
      auto db = small_config(dir, settings).read_only(read_only).open();
      ASSERT_TRUE(db) << how << (read_only ? " read-only: " : ": ") << db.error().display();
      auto all = scan_all(*db, "file:");
      ASSERT_TRUE(all) << how << ": " << all.error();
      const std::map<std::string, std::string> got(all->begin(), all->end());
      EXPECT_EQ(got, want) << how;
    }
  }
}

}  // namespace
}  // namespace dravo::test
