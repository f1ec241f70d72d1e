#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "cli/walk.hpp"

namespace fs = std::filesystem;

namespace vesko::cli {
namespace {

class WalkTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/walk_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  void file(const std::string& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << rel;
  }
  std::vector<std::string> walk(const std::vector<std::string>& patterns, const fs::path& from = {}) {
    BackupWalk w(from.empty() ? root_ : from, patterns);
    std::vector<std::string> out;
    for (int guard = 0; guard < 10000; ++guard) {
      auto item = backup_walk_next(w);
      if (!item) break;
      EXPECT_EQ(item->type, EntryType::File);
      out.push_back(fs::relative(item->path, root_).string());
    }
    return out;
  }

  fs::path root_;
};

TEST_F(WalkTree, YieldsRegularFilesOnlyAndFollowsNoLink) {
  file("a.txt");
  file("sub/b.txt");
  file("sub/deeper/c.txt");
  file("outside/secret.txt");
  fs::create_directory(root_ / "empty");
  fs::create_symlink(root_ / "a.txt", root_ / "link-to-file");
  fs::create_directory_symlink(root_ / "outside", root_ / "sub" / "link-to-folder");
  fs::create_symlink(root_ / "missing", root_ / "dangling");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);

  auto got = walk({});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt", "outside/secret.txt", "sub/b.txt",
                                            "sub/deeper/c.txt"}));
}

TEST_F(WalkTree, FolderContentsComeRightAfterTheFolder) {
  file("x/1");
  file("x/y/2");
  file("x/y/3");
  file("z/4");
  const auto got = walk({});
  ASSERT_EQ(got.size(), 4u);
  // Depth first: all of x/y comes together, and all of x before or after z as a block.
  auto pos = [&](const std::string& s) { return std::find(got.begin(), got.end(), s) - got.begin(); };
  EXPECT_EQ(std::abs(pos("x/y/2") - pos("x/y/3")), 1);
  const bool x_first = pos("x/1") < pos("z/4");
  for (const char* in_x : {"x/1", "x/y/2", "x/y/3"}) EXPECT_EQ(pos(in_x) < pos("z/4"), x_first);
}

TEST_F(WalkTree, ExcludedFolderIsNeverListed) {
  file("keep/a");
  file("skipme/inner");
  // "*/skipme" matches the folder but not its entries: only pruning keeps "inner" out.
  EXPECT_EQ(walk({"*/skipme"}), std::vector<std::string>{"keep/a"});
}

TEST_F(WalkTree, DefaultPatternsPruneAndTheRootItselfIsTested) {
  file("src/main.c");
  file("node_modules/pkg/index.js");
  file("my_node_modules_x");
  file("Downloads/inner/f");
  const std::vector<std::string> defaults = {"**/node_modules/**", "**/.git/**", "**/target/**",
                                             "**/.cache/**", "**/Downloads/**"};
  auto got = walk(defaults);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"my_node_modules_x", "src/main.c"}));
  // Walking a folder below "Downloads" yields nothing.
  EXPECT_TRUE(walk(defaults, root_ / "Downloads" / "inner").empty());
}

TEST_F(WalkTree, UnreadableFolderIsSkippedAndTheWalkGoesOn) {
  file("open/a");
  file("closed/b");
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root_ / "closed", fs::perms::none);
  // Root reads every folder, so the walk runs in a child without privileges.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const auto got = walk({});
    ::_exit(got == std::vector<std::string>{"open/a"} ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(WalkTree, MissingRootYieldsNothing) { EXPECT_TRUE(walk({}, root_ / "absent").empty()); }

}  // namespace
}  // namespace vesko::cli
