#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/restore_path.hpp"
#include "support/run_vesko.hpp"

namespace fs = std::filesystem;

namespace vesko::cli {
namespace {

TEST(UnsafePath, RefusesAnythingButPlainRelativeNames) {
  using namespace std::string_literals;
  const std::string refused[] = {"", "/etc/x", "../x", "a/../../x", "a/..", "..", "a//b",
                                 "a/./b", "./a", ".", "a/", "/", "a\0b"s, "\0"s};
  for (const auto& p : refused) EXPECT_TRUE(unsafe_path_reason(p).has_value()) << p;
  const std::string accepted[] = {"a", "a/b/c.txt", ".hidden", "a/.b", "...", "a..b/c", "a b/\xFF"};
  for (const auto& p : accepted) EXPECT_FALSE(unsafe_path_reason(p).has_value()) << p;
}

class WriteInside : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "target");
    fs::create_directories(base_ / "outside");
    ASSERT_EQ(open_target((base_ / "target").string(), target_), 0);
  }

  int write(std::string_view path, std::string_view content) {
    return write_inside(target_, path,
                        {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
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
  EXPECT_EQ(write("plain/below", "x"), ENOTDIR);
  EXPECT_EQ(read(base_ / "target" / "plain"), "data");
  fs::create_directory(base_ / "target" / "dir");
  EXPECT_NE(write("dir", "x"), 0);  // a folder stands under the name
  EXPECT_TRUE(fs::is_directory(base_ / "target" / "dir"));
  EXPECT_EQ(entries(base_ / "target"), 2u);
}

}  // namespace
}  // namespace vesko::cli
