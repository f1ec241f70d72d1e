#include "chunk_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base-testing/subprocess.hpp"
#include "chunk_names.hpp"
#include "support/temp_home.hpp"

namespace vesko::core {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

ChunkHash hash_of(std::uint8_t first, std::uint8_t rest) {
  ChunkHash h;
  h.fill(rest);
  h[0] = first;
  return h;
}

void put_file(const fs::path& p, const std::string& content = "x") {
  std::ofstream(p, std::ios::binary) << content;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

class ChunkFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = root_ / "data";
    fs::create_directory(data_);
  }

  base::TempDir root_ = testing::make_temp_dir();
  fs::path data_;
};

TEST_F(ChunkFiles, PathIsTwoDigitFolderThenAllDigits) {
  const fs::path p = chunk_path(data_, hash_of(0x0f, 0xa0));
  std::string name = "0f";
  for (int i = 0; i < 31; ++i) name += "a0";
  EXPECT_EQ(p, data_ / "0f" / name);
}

TEST_F(ChunkFiles, WriteCreatesTheFolderAndReadsBack) {
  const Bytes blob = {1, 2, 3, 0, 255};
  const fs::path p = chunk_path(data_, hash_of(0xab, 1));
  ASSERT_TRUE(write_chunk_file(p, blob));
  EXPECT_TRUE(fs::is_directory(data_ / "ab"));
  auto back = read_chunk_file(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, blob);
  // Only the chunk: the temporary name is gone.
  EXPECT_EQ(names_in(data_ / "ab"), std::vector<std::string>{p.filename().string()});
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask);  // the store's user's alone
  ASSERT_EQ(::stat((data_ / "ab").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700 & ~mask);
}

// Blobs are deterministic: a file of the blob's length under the name stands for the chunk,
// whatever it holds; one of another length is damaged and replaced.
TEST_F(ChunkFiles, AFileOfTheBlobsLengthStandsForTheChunkAnyOtherIsReplaced) {
  const Bytes blob = {9, 9, 9};
  struct Case {
    std::string existing;
    bool stands;
  };
  const std::vector<Case> cases = {
      {"abc", true},
      {"", false},
      {"ab", false},
      {"other content", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    const fs::path p = chunk_path(data_, hash_of(0x10, std::uint8_t(c.existing.size())));
    fs::create_directories(p.parent_path());
    put_file(p, c.existing);
    DurabilityBarrier barrier;
    ASSERT_TRUE(write_chunk_file(p, blob, barrier));
    EXPECT_EQ(slurp(p), c.stands ? c.existing : std::string("\t\t\t"));
    for (const auto& name : names_in(p.parent_path()))
      EXPECT_FALSE(name.starts_with(".tmp-")) << name;
    // Another writer may have placed it and not yet synced its folder: ours syncs it too.
    EXPECT_FALSE(barrier.empty());
    EXPECT_TRUE(barrier.sync());
    EXPECT_TRUE(barrier.empty());
  }
}

// Staging leaves the wait for the disk to publish(); until then the chunk has no name, so a
// crash or a failure in between leaves at most a temporary file that nothing takes for a chunk.
TEST_F(ChunkFiles, AStagedChunkHasNoNameUntilPublished) {
  const Bytes blob = {7, 7, 7, 7};
  const fs::path p = chunk_path(data_, hash_of(0x77, 0x77));
  {
    DurabilityBarrier barrier;
    auto staged = stage_chunk_file(p, blob, barrier);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->has_value());
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(count_chunks(data_).value_or(99), 0u);
    EXPECT_EQ(names_in(p.parent_path()).size(), 1u);  // the temporary file
  }                                                   // dropped unpublished
  EXPECT_TRUE(names_in(p.parent_path()).empty());

  DurabilityBarrier barrier;
  auto staged = stage_chunk_file(p, blob, barrier);
  ASSERT_TRUE(staged && staged->has_value());
  ASSERT_TRUE((*staged)->publish(barrier));
  EXPECT_FALSE(barrier.empty());
  EXPECT_TRUE(barrier.sync());
  EXPECT_EQ(read_chunk_file(p).value_or(Bytes{}), blob);
  EXPECT_EQ(names_in(p.parent_path()), std::vector<std::string>{p.filename().string()});

  // A second writer of the chunk finds it and stages nothing.
  auto again = stage_chunk_file(p, Bytes{1, 1, 1, 1}, barrier);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(read_chunk_file(p).value_or(Bytes{}), blob);
}

TEST_F(ChunkFiles, ADanglingLinkUnderTheNameIsReplacedNotFollowed) {
  const fs::path p = chunk_path(data_, hash_of(0x5e, 0x5e));
  fs::create_directories(p.parent_path());
  const fs::path target = root_ / "outside";
  fs::create_symlink(target, p);
  ASSERT_TRUE(write_chunk_file(p, Bytes{4, 5, 6}));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::is_symlink(p));
  EXPECT_EQ(read_chunk_file(p).value_or(Bytes{}), (Bytes{4, 5, 6}));
}

TEST_F(ChunkFiles, ReadFailuresTellMissingFromUnreadable) {
  const ChunkHash h = hash_of(0xcd, 0xef);
  auto missing = read_chunk_file(chunk_path(data_, h));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(CoreError::Kind::ChunkNotFound));
  EXPECT_EQ(missing.error().display(), "Chunk not found: " + chunk_hash_hex(h));

  const fs::path folder = chunk_path(data_, hash_of(0xcd, 0x01));
  fs::create_directories(folder);
  auto unreadable = read_chunk_file(folder);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().display(), "IO error: Is a directory (os error 21)");

  // The name is shown as text, ill-formed UTF-8 replaced.
  const struct {
    std::string name, shown;
  } names[] = {
      {"abc\xff", "abc\xEF\xBF\xBD"},
      {"\xe2\x82(", "\xEF\xBF\xBD("},
      {"\xc3\xa9t\xc3", "\xc3\xa9t\xEF\xBF\xBD"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& n : names) {
    auto r = read_chunk_file(data_ / n.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Chunk not found: " + n.shown);
  }
}

// A fixture folder with every kind of entry the listing and the count must tell apart.
TEST_F(ChunkFiles, ListingAndCountingTellChunksFromEverythingElse) {
  const ChunkHash a = hash_of(0xab, 0x11), b = hash_of(0xab, 0x22), c = hash_of(0x01, 0x33);
  const ChunkHash upper = hash_of(0xab, 0xcd), nested = hash_of(0x01, 0x44);
  ASSERT_TRUE(write_chunk_file(chunk_path(data_, a), Bytes{1}));
  ASSERT_TRUE(write_chunk_file(chunk_path(data_, b), Bytes{2}));
  ASSERT_TRUE(write_chunk_file(chunk_path(data_, c), Bytes{3}));
  std::string upper_name = chunk_hash_hex(upper);
  for (char& ch : upper_name) ch = char(std::toupper(ch));
  put_file(data_ / "ab" / upper_name);                                 // listed, counted
  fs::create_directory(data_ / "01" / chunk_hash_hex(nested));         // a folder: listed, counted
  put_file(data_ / "01" / std::string(63, 'a'));                       // counted only
  put_file(data_ / "01" / std::string(65, 'a'));                       // counted only
  put_file(data_ / "01" / (std::string(63, 'a') + "g"));               // counted only
  put_file(data_ / "01" / (".tmp-" + chunk_hash_hex(c) + "-0a1b2c"));  // crash leftover: neither
  put_file(data_ / chunk_hash_hex(hash_of(0x99, 0x99)));               // directly in data: neither
  fs::create_directory(data_ / "zz");                                  // empty foreign folder
  // A link to a folder full of chunk files is not a folder of the data folder.
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  put_file(elsewhere / chunk_hash_hex(hash_of(0x77, 0x77)));
  fs::create_directory_symlink(elsewhere, data_ / "77");

  auto list = list_chunks(data_);
  ASSERT_TRUE(list);
  std::multiset<ChunkHash> got;
  for (const ChunkHash& h : *list) got.insert(h);
  EXPECT_EQ(got, (std::multiset<ChunkHash>{a, b, c, upper, nested}));

  auto count = count_chunks(data_);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 8u);
}

// A leftover of an interrupted write has one form, and every walk of the folder tells it by that
// form alone: anything else under a temporary-looking name is foreign, so counted, taken as
// holding chunks and never removed.
TEST_F(ChunkFiles, EveryWalkTellsLeftoversByTheOneTemporaryNameForm) {
  const std::string hex = chunk_hash_hex(hash_of(0xab, 0x12));
  const struct {
    std::string name;
    bool leftover;
  } names[] = {
      {temp_chunk_name(hex), true},
      {".tmp-" + hex + "-0a1b2c", true},
      {".tmp-" + hex + "-", false},
      {".tmp-" + hex + "-0a1b2g", false},
      {".tmp-" + hex.substr(1) + "-0a1b2c", false},
      {".tmp-" + hex + "0a1b2c", false},
      {".tmp-notes", false},
      {"tmp-" + hex + "-0a1b2c", false},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(is_temp_chunk_name(n.name), n.leftover);
    fs::create_directories(data_ / "ab");
    put_file(data_ / "ab" / n.name);
    EXPECT_EQ(holds_chunk_files(data_), !n.leftover);
    EXPECT_EQ(count_chunks(data_).value_or(99), n.leftover ? 0u : 1u);
    EXPECT_EQ(chunk_folder_usage(data_).count, n.leftover ? 0u : 1u);
    auto list = list_chunks(data_);
    ASSERT_TRUE(list);
    EXPECT_FALSE(list->next());
    remove_temp_chunk_files(data_);
    EXPECT_EQ(fs::exists(data_ / "ab" / n.name), !n.leftover);
    fs::remove_all(data_ / "ab");
  }
  EXPECT_FALSE(holds_chunk_files(data_ / "no-such-folder"));
}

TEST_F(ChunkFiles, EmptyAndMissingDataFolders) {
  auto list = list_chunks(data_);
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->next());
  EXPECT_EQ(count_chunks(data_).value_or(99), 0u);

  const fs::path gone = root_ / "no-such-folder";
  auto l = list_chunks(gone);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().display(), "IO error: No such file or directory (os error 2)");
  auto c = count_chunks(gone);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(CoreError::Kind::Io));
}

TEST_F(ChunkFiles, CountFailsOnASubfolderItCannotOpenListingSkipsIt) {
  ASSERT_TRUE(write_chunk_file(chunk_path(data_, hash_of(0x01, 0x01)), Bytes{1}));
  // Chunk folders are private; this one must stay readable for the other user below.
  fs::permissions(data_ / "01",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory(data_ / "ab");
  fs::permissions(data_ / "ab", fs::perms::none);
  fs::permissions(root_.path(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // Root opens every folder, so the check runs as an unprivileged user in a child process.
  const bool as_root = ::geteuid() == 0;
  const auto check = [&] {
    if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
    if (as_root && ::access(data_.c_str(), R_OK | X_OK) != 0) return 20;  // temp folder hidden
    int verdict = 0;
    auto c = count_chunks(data_);
    if (c || c.error().display() != "IO error: Permission denied (os error 13)") verdict |= 1;
    auto l = list_chunks(data_);
    std::vector<ChunkHash> listed;
    if (l)
      for (const ChunkHash& h : *l) listed.push_back(h);
    if (listed != std::vector<ChunkHash>{hash_of(0x01, 0x01)}) verdict |= 2;
    return verdict;
  };
  int verdict = 0;
  if (as_root) {
    const auto status =
        base::testing::Subprocess::fork(check).wait_or_kill(std::chrono::seconds(60));
    ASSERT_TRUE(status.exited());
    verdict = status.code();
  } else {
    verdict = check();
  }
  fs::permissions(data_ / "ab", fs::perms::owner_all);
  if (verdict == 20)
    GTEST_SKIP() << "the temporary folder is not reachable for an unprivileged user";
  EXPECT_EQ(verdict & 1, 0) << "count did not fail with Permission denied";
  EXPECT_EQ(verdict & 2, 0) << "listing did not skip the unreadable folder";
  EXPECT_NE(verdict, 10) << "could not drop privileges";
}

// Fails one chosen step of the write, the way a full disk or a dying device would.
class FaultyOps : public ChunkWriteOps {
 public:
  enum class Step { WriteMidway, Fsync, Syncfs, Rename, None };
  explicit FaultyOps(Step step) : step_(step) {}

  ssize_t write(int fd, const void* buf, std::size_t n) override {
    if (step_ != Step::WriteMidway) return ChunkWriteOps::write(fd, buf, n);
    if (written_ == 0 && n > 1) {
      written_ = ChunkWriteOps::write(fd, buf, n / 2);  // the first half reaches the file
      return written_;
    }
    errno = ENOSPC;
    return -1;
  }
  int fsync(int fd) override {
    if (step_ != Step::Fsync) return ChunkWriteOps::fsync(fd);
    errno = EIO;
    return -1;
  }
  int syncfs(int fd) override {
    if (step_ != Step::Syncfs) return ChunkWriteOps::syncfs(fd);
    errno = EIO;
    return -1;
  }
  int rename_noreplace(const char* from, const char* to) override {
    if (step_ != Step::Rename) return ChunkWriteOps::rename_noreplace(from, to);
    errno = EROFS;
    return -1;
  }

 private:
  Step step_;
  ssize_t written_ = 0;
};

TEST_F(ChunkFiles, AFailedWriteLeavesNothingUnderTheChunkName) {
  const struct {
    FaultyOps::Step step;
    std::string text;
  } cases[] = {
      {FaultyOps::Step::WriteMidway, "IO error: No space left on device (os error 28)"},
      {FaultyOps::Step::Fsync, "IO error: Input/output error (os error 5)"},
      {FaultyOps::Step::Rename, "IO error: Read-only file system (os error 30)"},
  };
  const Bytes blob(100000, 0x5a);
  for (const auto& c : cases) {
    const fs::path p = chunk_path(data_, hash_of(0x42, std::uint8_t(c.step)));
    FaultyOps ops(c.step);
    DurabilityBarrier barrier;
    auto r = write_chunk_file(p, blob, barrier, ops);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.text);
    EXPECT_FALSE(fs::exists(p)) << c.text;
    EXPECT_TRUE(barrier.empty()) << c.text;
    // No temporary file is left either, and the next write of the chunk goes through.
    for (const auto& e : fs::directory_iterator(p.parent_path()))
      ADD_FAILURE() << "left behind: " << e.path();
    ASSERT_TRUE(write_chunk_file(p, blob));
    auto back = read_chunk_file(p);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, blob);
    fs::remove(p);
  }
}

TEST_F(ChunkFiles, AFileWhereTheFolderBelongsFailsTheWrite) {
  put_file(data_ / "ab", "not a folder");
  DurabilityBarrier barrier;
  auto r = write_chunk_file(chunk_path(data_, hash_of(0xab, 0)), Bytes{1}, barrier);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "IO error: File exists (os error 17)");
  EXPECT_TRUE(barrier.empty());
  EXPECT_EQ(slurp(data_ / "ab"), "not a folder");
}

// Few folders are synced one by one, many through their file system at once; either way a folder
// that cannot be synced keeps them all pending.
TEST_F(ChunkFiles, BarrierKeepsWhatItCouldNotSync) {
  for (const int folders : {1, 12}) {
    SCOPED_TRACE(folders);
    DurabilityBarrier barrier;
    for (int i = 0; i < folders; ++i)
      ASSERT_TRUE(write_chunk_file(chunk_path(data_, hash_of(std::uint8_t(0x30 + i), 0x33)),
                                   Bytes{1, 2}, barrier));
    EXPECT_FALSE(barrier.empty());
    barrier.add(root_ / "vanished");
    auto r = barrier.sync();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(CoreError::Kind::Io));
    EXPECT_FALSE(barrier.empty());
    fs::create_directory(root_ / "vanished");
    EXPECT_TRUE(barrier.sync());
    EXPECT_TRUE(barrier.empty());
    fs::remove(root_ / "vanished");
  }
}

// Chunks published together: one failed sync fails every one of them and leaves nothing under
// their names; otherwise each stands under its name, a copy another writer placed first included
// (and only the copies that took their names say so).
TEST_F(ChunkFiles, ChunksPublishedTogether) {
  for (const auto step : {FaultyOps::Step::Syncfs, FaultyOps::Step::None}) {
    FaultyOps ops(step);
    std::vector<StagedChunk> staged;
    std::vector<fs::path> paths;
    DurabilityBarrier b0, b1, b2;
    DurabilityBarrier* barriers[] = {&b0, &b1, &b2};
    for (int i = 0; i < 3; ++i) {
      paths.push_back(chunk_path(data_, hash_of(std::uint8_t(0x60 + i), std::uint8_t(step))));
      DurabilityBarrier ignored;
      auto s = stage_chunk_file(paths.back(), Bytes(1000, std::uint8_t(i)), ignored, ops);
      ASSERT_TRUE(s && *s);
      staged.push_back(std::move(**s));
    }
    ASSERT_TRUE(write_chunk_file(paths[2], Bytes(1000, 7)));  // another writer's copy, placed first
    const auto results = StagedChunk::publish_all(staged, barriers);
    ASSERT_EQ(results.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const Bytes want = i == 2 ? Bytes(1000, 7) : Bytes(1000, std::uint8_t(i));
      if (step == FaultyOps::Step::Syncfs) {
        ASSERT_FALSE(results[i]);
        EXPECT_EQ(results[i].error().display(), "IO error: Input/output error (os error 5)");
        EXPECT_EQ(fs::exists(paths[i]), i == 2);
        EXPECT_TRUE(barriers[i]->empty());
      } else {
        ASSERT_TRUE(results[i]);
        EXPECT_EQ(*results[i], i != 2);
        EXPECT_EQ(read_chunk_file(paths[i]).value_or(Bytes{}), want);
        EXPECT_FALSE(barriers[i]->empty());
      }
      for (const auto& e : fs::directory_iterator(paths[i].parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
    }
  }
}

}  // namespace
}  // namespace vesko::core
