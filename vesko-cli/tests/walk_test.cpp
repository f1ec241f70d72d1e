#include "cli/walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "base-testing/subprocess.hpp"
#include "support/run_vesko.hpp"

namespace fs = std::filesystem;

namespace vesko::cli {
namespace {

class WalkTree : public ::testing::Test {
 protected:
  void file(const std::string& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << rel;
  }
  // The files yielded, relative to the test's folder; the problems go to problems_.
  std::vector<std::string> walk(const std::vector<std::string>& patterns, const fs::path& from = {},
                                const fs::path& leave_out = {}) {
    BackupWalk w(from.empty() ? root_.path() : from, patterns, leave_out);
    std::vector<std::string> out;
    problems_.clear();
    for (int guard = 0; guard < 10000; ++guard) {
      auto item = backup_walk_next(w);
      if (!item) break;
      const std::string rel = fs::relative(item->path, root_.path()).string();
      if (item->problem) {
        problems_.emplace_back(rel, *item->problem);
        continue;
      }
      EXPECT_EQ(item->type, EntryType::File);
      out.push_back(rel);
    }
    return out;
  }

  base::TempDir root_ = testing::make_temp_dir("walk_test.");
  std::vector<std::pair<std::string, std::string>> problems_;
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
  auto pos = [&](const std::string& s) {
    return std::find(got.begin(), got.end(), s) - got.begin();
  };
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

TEST_F(WalkTree, DefaultPatternsPrune) {
  file("src/main.c");
  file("node_modules/pkg/index.js");
  file("my_node_modules_x");
  file("Downloads/inner/f");
  const std::vector<std::string> defaults = {"**/node_modules/**", "**/.git/**", "**/target/**",
                                             "**/.cache/**", "**/Downloads/**"};
  auto got = walk(defaults);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"my_node_modules_x", "src/main.c"}));
  // A folder named below "Downloads" is walked: only what lies below it is tested.
  EXPECT_EQ(walk(defaults, root_ / "Downloads" / "inner"),
            std::vector<std::string>{"Downloads/inner/f"});
}

TEST_F(WalkTree, RelativePatternsSeeOnlyThePathBelowTheNamedFolder) {
  file("Downloads/proj/keep.txt");
  file("Downloads/proj/sub/Downloads/gone");
  file("Downloads/proj/build/out.o");
  file("Downloads/proj/notes.tmp");
  const fs::path named = root_ / "Downloads" / "proj";
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"**/Downloads/**"},
       {"Downloads/proj/build/out.o", "Downloads/proj/keep.txt", "Downloads/proj/notes.tmp"}},
      {{"Downloads"},
       {"Downloads/proj/build/out.o", "Downloads/proj/keep.txt", "Downloads/proj/notes.tmp"}},
      // The named folder's own name never excludes.
      {{"proj", "**/proj/**"},
       {"Downloads/proj/build/out.o", "Downloads/proj/keep.txt", "Downloads/proj/notes.tmp",
        "Downloads/proj/sub/Downloads/gone"}},
      {{"**/build/**", "*.tmp"}, {"Downloads/proj/keep.txt", "Downloads/proj/sub/Downloads/gone"}},
      // Absolute patterns name the folder as it is on disk, above the named one included.
      {{(named / "sub").string() + "/**", (named / "*.tmp").string()},
       {"Downloads/proj/build/out.o", "Downloads/proj/keep.txt"}},
      {{"/build/**"},
       {"Downloads/proj/build/out.o", "Downloads/proj/keep.txt", "Downloads/proj/notes.tmp",
        "Downloads/proj/sub/Downloads/gone"}},
      {{"*/build"},
       {"Downloads/proj/keep.txt", "Downloads/proj/notes.tmp",
        "Downloads/proj/sub/Downloads/gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patterns.front());
    auto got = walk(c.patterns, named);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(problems_.empty());
  }
}

TEST_F(WalkTree, HomeFolderIsLeftOutWithEverythingBelowIt) {
  file("docs/a");
  file("store/keyfile");
  file("store/data/ab/chunk");
  file("storey/b");  // a longer name that begins like the home folder's
  auto got = walk({}, {}, root_ / "store");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"docs/a", "storey/b"}));
  // Walking the home folder itself, or a folder inside it, yields nothing.
  EXPECT_TRUE(walk({}, root_ / "store", root_ / "store").empty());
  EXPECT_TRUE(walk({}, root_ / "store" / "data", root_ / "store").empty());
}

TEST_F(WalkTree, NamesThatAreNotUtf8AreProblemsNotFiles) {
  file("good.txt");
  file("bad\xff.txt");
  file("bad\xfe/inner");      // a folder: reported once, never listed
  file("node_modules/\xff");  // excluded first: no word about it
  auto got = walk({"**/node_modules/**"});
  EXPECT_EQ(got, std::vector<std::string>{"good.txt"});
  std::sort(problems_.begin(), problems_.end());
  EXPECT_EQ(problems_, (std::vector<std::pair<std::string, std::string>>{
                           {"bad\xfe", "the name is not valid UTF-8"},
                           {"bad\xff.txt", "the name is not valid UTF-8"}}));
  // A named folder whose own path is not UTF-8 is one problem.
  walk({}, root_ / "bad\xfe");
  EXPECT_EQ(problems_, (std::vector<std::pair<std::string, std::string>>{
                           {"bad\xfe", "the name is not valid UTF-8"}}));
}

TEST_F(WalkTree, UnreadableFolderIsAProblemAndTheWalkGoesOn) {
  file("open/a");
  file("closed/b");
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  fs::permissions(root_ / "closed", fs::perms::none);
  // Root reads every folder, so the walk runs in a child without privileges.
  auto child = base::testing::Subprocess::fork([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
    const auto got = walk({});
    const std::vector<std::pair<std::string, std::string>> reported = {
        {"closed", "IO error: Permission denied (os error 13)"}};
    return got == std::vector<std::string>{"open/a"} && problems_ == reported ? 0 : 1;
  });
  const auto status = child.wait_or_kill(std::chrono::seconds(60));
  EXPECT_TRUE(status.exited());
  EXPECT_EQ(status.code(), 0);
}

// A folder replaced by a link to an outside folder after its parent was listed and before the
// walk reaches it: nothing outside is yielded, and the folder is named as a problem.
TEST_F(WalkTree, FolderSwappedForALinkMidWalkIsAProblemNeverFollowed) {
  file("a/f");
  file("b/f");
  const base::TempDir outside = testing::make_temp_dir("walk_outside.");
  for (const char* name : {"f", "secret", "more"}) std::ofstream(outside / name) << "outside";
  BackupWalk w(root_.path(), {});
  // Depth first: the first file comes from one folder while the other waits, not yet opened.
  auto first = backup_walk_next(w);
  ASSERT_TRUE(first && !first->problem);
  const std::string opened = fs::path(first->path).parent_path().filename().string();
  const fs::path other = root_ / (opened == "a" ? "b" : "a");
  fs::remove_all(other);
  fs::create_directory_symlink(outside.path(), other);
  std::vector<WalkItem> rest;
  for (int guard = 0; guard < 100; ++guard) {
    auto item = backup_walk_next(w);
    if (!item) break;
    rest.push_back(std::move(*item));
  }
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].path, other.string());
  EXPECT_EQ(rest[0].problem,
            "replaced during the backup by something that is not a folder; not followed");
}

TEST_F(WalkTree, MissingRootYieldsNothing) { EXPECT_TRUE(walk({}, root_ / "absent").empty()); }

}  // namespace
}  // namespace vesko::cli
