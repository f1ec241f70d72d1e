/*
 * Checks the file layer against the operating system, an in-memory file system and a wrapper that
 * injects faults. exercise() runs one script on the first two, and its steps build on the file
 * left by earlier ones, so their order matters. The later tests stay in memory: one fails,
 * shortens and counts chosen operations by rule, the other takes crash images and checks which
 * bytes survive.
 */
#include "file_io.hpp"

#include <gtest/gtest.h>

#include "support/fault_fs.hpp"
#include "support/mem_fs.hpp"
#include "support/temp_dir.hpp"

namespace dravo {
namespace {

using testing::CrashMode;
using testing::FaultFs;
using testing::MemFs;
using testing::Op;

// Keeps embedded zero bytes, provided the view was made with an explicit length.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The same behaviour is asked of the operating system and of the in-memory double.
void exercise(io::FileSystem& fs, const std::filesystem::path& root) {
  ASSERT_TRUE(fs.create_dir_all(root / "a" / "b"));
  ASSERT_TRUE(fs.create_dir_all(root / "a" / "b")) << "an existing folder is no failure";
  auto f = fs.open(root / "a" / "db", io::OpenOptions::read_write_create());
  ASSERT_TRUE(f);
  ASSERT_TRUE(io::write_all_at(**f, bytes("hello world"), 0));
  // Overwriting one byte in the middle must leave the length at 11.
  ASSERT_TRUE(io::write_all_at(**f, bytes("W"), 6));
  EXPECT_EQ(*(*f)->len(), 11u);
  std::vector<std::uint8_t> buf(5);
  ASSERT_TRUE(io::read_exact_at(**f, buf, 6));
  EXPECT_EQ(buf, bytes("World"));
  // Five bytes from offset 8 would end at 13, past the 11-byte file, so the exact read must fail
  // rather than return the three bytes that are there.
  auto short_read = io::read_exact_at(**f, buf, 8);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), base::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(short_read.error().display(), "failed to fill whole buffer");
  // A punched range reads as zeros; the length stays.
  ASSERT_TRUE((*f)->punch_hole(2, 5));
  EXPECT_EQ(*(*f)->len(), 11u);
  // The hole covers offsets 2 to 6, leaving "he" and "orld". The view needs its length of 11, or
  // it would stop at the first zero.
  EXPECT_EQ(*io::read_file(fs, root / "a" / "db"), bytes(std::string_view("he\0\0\0\0\0orld", 11)));
  ASSERT_TRUE((*f)->set_len(5));
  ASSERT_TRUE((*f)->sync_data());
  EXPECT_EQ(*io::read_file(fs, root / "a" / "db"), bytes(std::string_view("he\0\0\0", 5)));

  // The lock is exclusive between two opens and freed by closing.
  ASSERT_TRUE((*f)->try_lock_exclusive());
  auto g = fs.open(root / "a" / "db", io::OpenOptions::read_write_create());
  ASSERT_TRUE(g);
  auto refused = (*g)->try_lock_exclusive();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::IoErrorKind::WouldBlock);
  // Destroys the first handle, which closes the file and so gives up its lock.
  f->reset();
  EXPECT_TRUE((*g)->try_lock_exclusive());

  auto again = fs.open(root / "a" / "db", io::OpenOptions::write_create_new());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), base::IoErrorKind::AlreadyExists);
  auto missing = fs.open(root / "nope", io::OpenOptions::read_only());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), base::IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");

  ASSERT_TRUE(fs.rename(root / "a" / "db", root / "a" / "db2"));
  auto names = fs.list_dir(root / "a");
  ASSERT_TRUE(names);
  // The listing may come in any order, so it is sorted before comparing.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "db2"}));
  EXPECT_EQ(*fs.entry_type(root / "a"), io::EntryType::Directory);
  EXPECT_EQ(*fs.entry_type(root / "a" / "db2"), io::EntryType::File);
  EXPECT_TRUE(fs.sync_dir(root / "a"));
  ASSERT_TRUE(fs.remove_file(root / "a" / "db2"));
  EXPECT_EQ(fs.entry_type(root / "a" / "db2").error().kind(), base::IoErrorKind::NotFound);
}

TEST(FileIo, OperatingSystem) {
  const base::TempDir dir = test::make_temp_dir();
  exercise(io::os(), dir.path());
}

TEST(FileIo, InMemory) {
  MemFs fs;
  exercise(fs, "/mem");
}

TEST(FileIo, FaultsAreInjectedAndCounted) {
  MemFs mem;
  FaultFs fs(mem);
  ASSERT_TRUE(fs.create_dir_all("/d"));
  // Lets the first matching sync through, fails the second with ENOSPC and is then used up, so the
  // third succeeds. The failed call is counted too, which makes three.
  fs.add_rule({.op = Op::SyncData, .path_contains = "db", .error = ENOSPC, .skip = 1, .times = 1});
  fs.add_rule({.op = Op::Pwrite, .path_contains = "blob", .short_write = 2});
  auto f = fs.open("/d/db", io::OpenOptions::read_write_create());
  ASSERT_TRUE(f);
  EXPECT_TRUE((*f)->sync_data());
  auto failed = (*f)->sync_data();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), base::IoErrorKind::StorageFull);
  EXPECT_TRUE((*f)->sync_data()) << "the rule fails exactly once";
  EXPECT_EQ(fs.count(Op::SyncData, "/d/db"), 3u);
  EXPECT_EQ(fs.count(Op::SyncData, "blob"), 0u);

  auto b = fs.open("/d/blob", io::OpenOptions::read_write_create());
  ASSERT_TRUE(b);
  auto n = (*b)->pwrite(bytes("abcdef"), 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u) << "a shortened write";
  ASSERT_TRUE(io::write_all_at(**b, bytes("abcdef"), 0)) << "the loop finishes a short write";
  EXPECT_EQ(mem.contents("/d/blob"), bytes("abcdef"));
  // One direct write, then three of two bytes each to finish "abcdef".
  EXPECT_EQ(fs.count(Op::Pwrite), 4u);

  fs.clear_rules();
  fs.add_rule({.op = Op::Open, .path_contains = "conf", .error = EACCES});
  auto refused = fs.open("/d/conf", io::OpenOptions::read_write_create());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::IoErrorKind::PermissionDenied);
}

TEST(FileIo, CrashImagesKeepOnlyWhatWasSynced) {
  MemFs fs;
  ASSERT_TRUE(fs.create_dir_all("/d"));
  auto f = fs.open("/d/db", io::OpenOptions::read_write_create());
  ASSERT_TRUE(f);
  ASSERT_TRUE(io::write_all_at(**f, bytes("durable"), 0));
  ASSERT_TRUE((*f)->sync_data());
  // Starts right after the 7 synced bytes and adds 14, so the file is 21 bytes long with only the
  // first 7 synced.
  ASSERT_TRUE(io::write_all_at(**f, bytes("-pending-bytes"), 7));
  ASSERT_TRUE((*f)->sync_range(0, 100)) << "a range sync promises nothing";

  struct {
    CrashMode mode;
    std::string want;
  } cases[] = {
      {CrashMode::DropUnsynced, "durable"},
      {CrashMode::KeepAll, "durable-pending-bytes"},
  };
  for (const auto& c : cases) {
    auto image = fs.crash_image(c.mode);
    EXPECT_EQ(image->contents("/d/db"), bytes(c.want));
    auto g = image->open("/d/db", io::OpenOptions::read_write_create());
    ASSERT_TRUE(g);
    EXPECT_TRUE((*g)->try_lock_exclusive()) << "a crash frees the lock";
  }
  // A torn image always keeps the synced prefix, and never more than was written.
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    // The seed varies the tear; whatever it picks, the length must lie between 7 and 21.
    auto got = fs.crash_image(CrashMode::Torn, seed)->contents("/d/db");
    ASSERT_GE(got.size(), 7u);
    EXPECT_EQ(std::string(got.begin(), got.begin() + 7), "durable");
    EXPECT_LE(got.size(), 21u);
  }
}

}  // namespace
}  // namespace dravo
