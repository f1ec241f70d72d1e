/*
 * Tests the two guards of a restore: the check that a stored path is a plain relative name, and
 * the writer that puts files below an opened target folder. The fixture makes the target and a
 * sibling folder "outside", then opens the target once and hands it to each writer. A writer goes
 * through open, write and commit, and its content appears under the final name only at commit. The
 * tests therefore look at both file contents and entry counts, since a leftover temporary would
 * show up in the count.
 */
#include "cli/restore_path.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/run_vesko.hpp"

namespace fs = std::filesystem;

namespace vesko::cli {
namespace {

TEST(UnsafePath, RefusesAnythingButPlainRelativeNames) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL. As a plain literal, "a\0b" would end after "a", which is
  // an accepted name.
  const std::string refused[] = {"",      "/etc/x", "../x", "a/../../x", "a/..", "..",    "a//b",
                                 "a/./b", "./a",    ".",    "a/",        "/",    "a\0b"s, "\0"s};
  for (const auto& p : refused) EXPECT_TRUE(unsafe_path_reason(p).has_value()) << p;
  // Dots are refused only as a whole component "." or "..", so "..." and "a..b" pass, and bytes
  // that are not UTF-8 are allowed.
  const std::string accepted[] = {"a", "a/b/c.txt", ".hidden", "a/.b", "...", "a..b/c", "a b/\xFF"};
  for (const auto& p : accepted) EXPECT_FALSE(unsafe_path_reason(p).has_value()) << p;
}

class WriteInside : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "target");
    fs::create_directories(base_ / "outside");
    auto target = open_target((base_ / "target").string());
    ASSERT_TRUE(target) << target.error().display();
    target_ = std::move(*target);
  }

  // 0, or the OS error number of the failure.
  static int error_number(const base::IoStatus& s) {
    // A failure without an OS code becomes -1, so it can't be mistaken for the 0 of success.
    return s ? 0 : s.error().os_code().value_or(-1);
  }
  // Open, write everything, commit: the restore's own order.
  int write(std::string_view path, std::string_view content) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    // An early return below destroys the writer uncommitted, which drops what it had written.
    InsideWriter w;
    if (auto s = w.open(target_, path); !s) return error_number(s);
    if (auto s = w.write(bytes); !s) return error_number(s);
    return error_number(w.commit());
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The iterator skips "." and ".." but counts hidden files, so temporaries with a leading dot are
  // included.
  std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  base::TempDir base_ = testing::make_temp_dir("restore_path_test.");
  DirFd target_;
};

TEST_F(WriteInside, CreatesFoldersAndOverwritesAnExistingFile) {
  ASSERT_EQ(write("a/b/c.txt", "one"), 0);
  EXPECT_EQ(read(base_ / "target/a/b/c.txt"), "one");
  ASSERT_EQ(write("a/b/c.txt", "two, longer"), 0);
  EXPECT_EQ(read(base_ / "target/a/b/c.txt"), "two, longer");
  ASSERT_EQ(write("empty", ""), 0);
  EXPECT_EQ(fs::file_size(base_ / "target/empty"), 0u);
  EXPECT_EQ(entries(base_ / "target/a/b"), 1u);  // no temporary left behind
}

TEST_F(WriteInside, NeverFollowsALinkInsideTheTarget) {
  fs::create_directory_symlink(base_ / "outside", base_ / "target" / "linked");
  // Here the link is a folder on the way to the file, so the write has to fail; only the link
  // under the final name is replaced.
  EXPECT_NE(write("linked/x", "evil"), 0);
  EXPECT_EQ(entries(base_ / "outside"), 0u);

  // A link standing under the file's own name is replaced, not written through.
  std::ofstream(base_ / "outside" / "victim") << "keep";
  fs::create_symlink(base_ / "outside" / "victim", base_ / "target" / "f");
  ASSERT_EQ(write("f", "new"), 0);
  EXPECT_EQ(read(base_ / "outside" / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(base_ / "target" / "f"));
  EXPECT_EQ(read(base_ / "target" / "f"), "new");
}

TEST_F(WriteInside, FailureLeavesTheExistingFileWhole) {
  std::ofstream(base_ / "target" / "plain") << "data";
  // "plain" is a file, so it cannot serve as the parent folder and the error is ENOTDIR.
  EXPECT_EQ(write("plain/below", "x"), ENOTDIR);
  EXPECT_EQ(read(base_ / "target" / "plain"), "data");
  fs::create_directory(base_ / "target" / "dir");
  EXPECT_NE(write("dir", "x"), 0);  // a folder stands under the name
  EXPECT_TRUE(fs::is_directory(base_ / "target" / "dir"));
  // Just "plain" and "dir" remain, so neither failed write left a temporary.
  EXPECT_EQ(entries(base_ / "target"), 2u);
}

// Unnamed first where the file system has them; the named temporary otherwise and whenever a file
// stands under the name. Either way only the file is left, and nothing that was there is removed.
TEST_F(WriteInside, EitherTemporaryFormLeavesOnlyTheFile) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    const fs::path dir = base_ / "target" / (unnamed ? "u" : "n");
    fs::create_directories(dir);
    // A user's files that look like a writer's temporaries.
    std::ofstream(dir / ".f.0123456789abcdef-0.vesko.tmp") << "mine";
    std::ofstream(dir / ".f.99999999-0123456789abcdef.vesko.tmp") << "mine";
    const std::string rel = (unnamed ? "u" : "n") + std::string("/f");
    // The first round finds no file under the name and the second replaces one, so the unnamed
    // setting goes through both cases.
    for (const std::string content : {"first", "second, over the first"}) {
      InsideWriter w(unnamed);
      ASSERT_TRUE(w.open(target_, rel));
      ASSERT_TRUE(w.write({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}));
      ASSERT_TRUE(w.commit());
      EXPECT_EQ(read(dir / "f"), content);
      // The three entries are the user's two look-alike files and f itself.
      EXPECT_EQ(entries(dir), 3u);
    }
    {
      // The inner scope makes the destructor run before the checks below, which expect the old
      // content and no new entry.
      InsideWriter dropped(unnamed);  // never committed
      ASSERT_TRUE(dropped.open(target_, rel));
      ASSERT_TRUE(dropped.write({reinterpret_cast<const std::uint8_t*>("x"), 1}));
    }
    EXPECT_EQ(read(dir / "f"), "second, over the first");
    EXPECT_EQ(read(dir / ".f.0123456789abcdef-0.vesko.tmp"), "mine");
    EXPECT_EQ(read(dir / ".f.99999999-0123456789abcdef.vesko.tmp"), "mine");
    EXPECT_EQ(entries(dir), 3u);
  }
}

}  // namespace
}  // namespace vesko::cli
