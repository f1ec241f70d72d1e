// Bounded disk use under rewrites: the same keys overwritten round after round must not make
// "db" and "blobs" grow with the number of rounds, only with the live data.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>

#include "support/db_fixture.hpp"
#include "support/temp_dir.hpp"

namespace dravo::test {
namespace {

struct Usage {
  std::uint64_t db = 0;  // allocated bytes of "db" (freed slots cut off or punched count as gone)
  std::uint64_t blobs = 0;  // bytes of all blob files
  std::uint64_t blob_files = 0;
};

Usage measure(const std::filesystem::path& dir) {
  Usage u;
  struct stat st {};
  if (::stat((dir / "db").c_str(), &st) == 0) u.db = static_cast<std::uint64_t>(st.st_blocks) * 512;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir / "blobs", ec)) {
    if (!e.is_regular_file(ec)) continue;
    u.blobs += e.file_size(ec);
    ++u.blob_files;
  }
  return u;
}

// Lengths change with the round. With 64 KiB segments a node body over 16,332 bytes goes to a blob
// file: the leaves holding one of the few large values always do, the rest stay inline.
std::size_t value_len(std::size_t key, int round) {
  if (key % 500 == 7) return 17000 + (static_cast<std::size_t>(round) * 613) % 3000;
  return 20 + (key * 131 + static_cast<std::size_t>(round) * 977) % 600;
}
std::string space_key(std::size_t k) {
  return "file:/home/user/photos/" + std::to_string(k % 97) + "/img-" + std::to_string(k) + ".jpg";
}

TEST(Space, RewritingTheSameKeysKeepsDbAndBlobsWithinASmallMultipleOfLiveData) {
  if (engine_is_standin()) GTEST_SKIP() << "the stand-in engine keeps no segments or blob files";
  const base::TempDir dir = test::make_temp_dir();
  const std::size_t keys = 10000 / static_cast<std::size_t>(kSlowdown);
  const int rounds = 50 / kSlowdown;
  Config config;
  config.path(dir.path()).segment_size(65536).cache_capacity(8 << 20);

  std::uint64_t live = 0;
  Usage peak;
  {
    auto db = config.open();
    ASSERT_TRUE(db.has_value()) << db.error().display();
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t k = 0; k < keys; ++k) {
        const std::string key = space_key(k);
        auto r = db->insert(
            key, IVec(value_for(key, static_cast<std::uint64_t>(round), value_len(k, round))));
        ASSERT_TRUE(r.has_value()) << r.error().display();
      }
      ASSERT_TRUE(db->flush().has_value());
      const Usage u = measure(dir.path());
      peak.db = std::max(peak.db, u.db);
      peak.blobs = std::max(peak.blobs, u.blobs);
      peak.blob_files = std::max(peak.blob_files, u.blob_files);
    }
  }
  for (std::size_t k = 0; k < keys; ++k) live += space_key(k).size() + value_len(k, rounds - 1);
  const Usage end = measure(dir.path());
  std::cout << "live " << live << " B; at the end db " << end.db << " B, blobs " << end.blobs
            << " B in " << end.blob_files << " files; peak db " << peak.db << " B, blobs "
            << peak.blobs << " B in " << peak.blob_files << " files; written " << rounds
            << " rounds of " << keys << " keys\n";
  RecordProperty("live_bytes", static_cast<int>(live));
  RecordProperty("peak_db_bytes", static_cast<int>(peak.db));
  RecordProperty("peak_blob_bytes", static_cast<int>(peak.blobs));
  // Every round writes about the live data again; without cleaning and blob removal the folder
  // would reach `rounds` times it.
  EXPECT_LE(peak.db + peak.blobs, 8 * live);
  EXPECT_LE(end.db + end.blobs, 6 * live);

  auto db = config.open();
  ASSERT_TRUE(db.has_value()) << db.error().display();
  auto all = scan_all(*db, "file:");
  ASSERT_TRUE(all.has_value()) << all.error();
  ASSERT_EQ(all->size(), keys);
  for (std::size_t k = 0; k < keys; ++k) {
    const std::string key = space_key(k);
    auto got = get_text(*db, key);
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(*got, std::optional<std::string>(value_for(
                        key, static_cast<std::uint64_t>(rounds - 1), value_len(k, rounds - 1))))
        << key;
  }
}

}  // namespace
}  // namespace dravo::test
