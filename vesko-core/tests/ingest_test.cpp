// Backing up single files straight into a store, in process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_home.hpp"
#include "vesko-core/chunk_files.hpp"
#include "vesko-core/ingest.hpp"

namespace fs = std::filesystem;

namespace vesko::core {
namespace {

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class BackupFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::uint8_t> k(32);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    key_ = core::MasterKey(k);
    auto s = core::Store::open_at(dir_ / "home");
    ASSERT_TRUE(s.has_value());
    store_.emplace(std::move(*s));
  }

  fs::path file(const std::string& name, const std::string& content) {
    write_file(dir_ / name, content);
    return dir_ / name;
  }
  std::vector<core::FileEntry> entries() {
    auto l = store_->list_files();
    EXPECT_TRUE(l.has_value());
    return l ? *l : std::vector<core::FileEntry>{};
  }
  std::size_t chunk_count() {
    auto n = core::count_chunks(dir_ / "home" / "data");
    return n ? static_cast<std::size_t>(*n) : 0;
  }
  // The content as the store gives it back, chunk by chunk.
  std::string stored_content(const core::FileEntry& e) {
    std::string out;
    for (const auto& c : e.chunks) {
      auto plain = core::load_chunk(*store_, c.hash, key_);
      EXPECT_TRUE(plain.has_value());
      if (plain) out.append(plain->begin(), plain->end());
    }
    return out;
  }

  // Declared first, so it goes last: after the store that writes in it.
  base::TempDir dir_ = testing::make_temp_dir();
  core::MasterKey key_;
  std::optional<core::Store> store_;
};

TEST_F(BackupFile, CountsChunksAndNewChunks) {
  const struct {
    const char* name;
    std::string content;
    BackupFileStats want;
    std::size_t distinct;
  } cases[] = {
      {"empty", "", {0, 0, 0}, 0},
      {"one more byte", std::string(1048576, 'a') + "b", {1048577, 2, 2}, 2},
      {"two zero chunks", std::string(2097152, '\0'), {2097152, 2, 1}, 1},
  };
  for (const auto& c : cases) {
    const std::size_t before = chunk_count();
    auto got = backup_file(*store_, key_, file(c.name, c.content), c.name);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    EXPECT_EQ(got->bytes, c.want.bytes) << c.name;
    EXPECT_EQ(got->chunks, c.want.chunks) << c.name;
    EXPECT_EQ(got->new_chunks, c.want.new_chunks) << c.name;
    EXPECT_EQ(chunk_count() - before, c.distinct) << c.name;
    // Unchanged, a second time: nothing new, one record.
    auto again = backup_file(*store_, key_, dir_ / c.name, c.name);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->new_chunks, 0u) << c.name;
    EXPECT_EQ(again->chunks, c.want.chunks) << c.name;
  }
  const auto list = entries();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].chunks.empty());  // "empty" sorts first
  EXPECT_EQ(list[0].size, 0u);
  EXPECT_EQ(list[2].chunks.size(), 2u);  // "two zero chunks"
  EXPECT_EQ(list[2].chunks[0].hash, list[2].chunks[1].hash);
  EXPECT_EQ(list[2].chunks[0].size, list[2].chunks[1].size);
}

TEST_F(BackupFile, LargeFileSpanningManyWindowsKeepsChunkOrder) {
  std::string content(9 * 1048576 + 3, '\0');
  std::uint32_t x = 1;
  for (auto& ch : content) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  auto got = backup_file(*store_, key_, file("big", content), "big");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->chunks, 10u);
  EXPECT_EQ(got->new_chunks, 10u);
  const auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].size, content.size());
  EXPECT_TRUE(stored_content(list[0]) == content);
}

TEST_F(BackupFile, ModifiedTimeAndRecordedPathText) {
  const fs::path old = file("old", "x");
  const timespec times[2] = {{-86400 * 365, 0}, {-86400 * 365, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  ASSERT_TRUE(backup_file(*store_, key_, old, "old").has_value());
  const fs::path now = file("now", "y");
  const timespec later[2] = {{1700000000, 999999999}, {1700000000, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, now.c_str(), later, 0), 0);
  ASSERT_TRUE(backup_file(*store_, key_, now, "a\xFF" "b").has_value());
  ASSERT_TRUE(backup_file(*store_, key_, now, "a\xFE" "b").has_value());  // same key after U+FFFD
  const auto list = entries();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(list[0].modified, 1700000000u);
  EXPECT_EQ(list[1].path, "old");
  EXPECT_EQ(list[1].modified, 0u);
}

TEST_F(BackupFile, FailuresStoreNoEntry) {
  auto missing = backup_file(*store_, key_, dir_ / "absent", "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "IO error: No such file or directory (os error 2)");
  auto folder = backup_file(*store_, key_, dir_.path(), "dir");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().display().rfind("IO error: ", 0), 0u);

  // Every possible chunk subfolder is taken by a file, so no chunk file can be written.
  for (int b = 0; b < 256; ++b) {
    char name[3];
    std::snprintf(name, sizeof name, "%02x", b);
    write_file(dir_ / "home" / "data" / name, "");
  }
  auto blocked = backup_file(*store_, key_, file("f", "content"), "f");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), core::CoreError::Kind::Io);
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace vesko::core
