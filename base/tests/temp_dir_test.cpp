/*
 * Tests a temporary folder through its whole life: creation, permissions, removal with its
 * contents, moving, releasing and failing. Removal happens in the destructor, so several tests
 * hold the folder in an inner block and keep its path to check afterwards.
 */
#include "base/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace base {
namespace {

namespace fs = std::filesystem;

TempDir scratch(std::string_view prefix = TempDir::kDefaultPrefix) {
  // ASSERT macros work only in functions returning void, so a failure is thrown here and fails the
  // calling test with its message.
  auto dir = TempDir::make(prefix);
  if (!dir) throw std::runtime_error("no temporary folder: " + dir.error().display());
  return std::move(*dir);
}

// The stream is a temporary, so the file is flushed and closed by the time put returns.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TempDir, AFreshPrivateFolderUnderTheTemporaryDirectory) {
  const TempDir dir = scratch("base-temp-");
  ASSERT_FALSE(dir.path().empty());
  // symlink_status looks at the entry itself, so a link to a folder would not pass.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir.path())));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(dir.path().parent_path(), fs::temp_directory_path());
  const std::string name = dir.path().filename().string();
  EXPECT_EQ(name.rfind("base-temp-", 0), 0u) << name;
  // Six characters follow the prefix: "base-temp-" has 10, so the name has 16.
  EXPECT_EQ(name.size(), std::string("base-temp-").size() + 6) << name;
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits, so these must be off as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(dir / "a", dir.path() / "a");

  const TempDir plain = scratch();
  EXPECT_EQ(plain.path().filename().string().rfind(TempDir::kDefaultPrefix, 0), 0u);
}

TEST(TempDir, EveryInstanceHasAFolderOfItsOwn) {
  // The prefixes are equal, so the difference has to come from the characters after them.
  const TempDir a = scratch("same-"), b = scratch("same-");
  EXPECT_NE(a.path(), b.path());
  EXPECT_TRUE(fs::is_directory(a.path()));
  EXPECT_TRUE(fs::is_directory(b.path()));
}

TEST(TempDir, RemovedWithEverythingInItAtTheEnd) {
  fs::path kept;
  {
    const TempDir dir = scratch();
    kept = dir.path();
    fs::create_directories(dir / "a" / "b" / "c");
    put(dir / "a" / "b" / "c" / "deep", "deep");
    put(dir / "top", "top");
    fs::create_directory(dir / "empty");
    ASSERT_TRUE(fs::exists(dir / "a" / "b" / "c" / "deep"));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(kept))) << kept;
}

TEST(TempDir, RemovedEvenWithItsOwnPermissionsTakenAway) {
  fs::path kept;
  {
    const TempDir dir = scratch();
    kept = dir.path();
    put(dir / "f", "x");
    // An ordinary user can no longer list or enter the folder, so removal has to restore the
    // owner's permissions first.
    fs::permissions(dir.path(), fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(kept))) << kept;
}

TEST(TempDir, LinksInsideAreRemovedNotFollowed) {
  const TempDir outside = scratch("outside-");
  fs::create_directory(outside / "folder");
  put(outside / "folder" / "precious", "keep me");
  put(outside / "file", "keep me too");
  fs::path kept;
  {
    const TempDir dir = scratch();
    kept = dir.path();
    // The links lead to a folder, to a file and, one level down, to the whole outside folder.
    // Removal must unlink them; following one would delete the content checked below.
    fs::create_directory_symlink(outside / "folder", dir / "folder-link");
    fs::create_symlink(outside / "file", dir / "file-link");
    fs::create_directory(dir / "sub");
    fs::create_directory_symlink(outside.path(), dir / "sub" / "up-link");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(kept)));
  EXPECT_EQ(contents(outside / "folder" / "precious"), "keep me");
  EXPECT_EQ(contents(outside / "file"), "keep me too");
  EXPECT_TRUE(fs::is_directory(outside / "folder"));
}

TEST(TempDir, AMoveHandsTheFolderOver) {
  TempDir first = scratch();
  const fs::path path = first.path();
  put(first / "f", "x");
  {
    TempDir second = std::move(first);
    // An empty path marks an object that owns nothing, so its destructor leaves the moved folder
    // alone.
    EXPECT_TRUE(first.path().empty());
    EXPECT_EQ(second.path(), path);
    TempDir third = scratch();
    const fs::path replaced = third.path();
    third = std::move(second);  // the folder it held goes now
    EXPECT_FALSE(fs::exists(replaced));
    EXPECT_EQ(third.path(), path);
    EXPECT_EQ(contents(path / "f"), "x");
  }
  // By the end of the block third alone owned the folder, and its destructor removed it.
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, AReleasedFolderStays) {
  fs::path path;
  {
    TempDir dir = scratch();
    path = dir.release();
    EXPECT_TRUE(dir.path().empty());
  }
  EXPECT_TRUE(fs::is_directory(path));
  // After release no destructor takes care of the folder, so the test removes it.
  fs::remove_all(path);
}

TEST(TempDir, FailuresAreValues) {
  const TempDir parent = scratch();
  auto missing = TempDir::make_in(parent / "missing", "x-");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");

  // A slash in the prefix could lead out of the parent, and a null would cut the name short in a
  // system call. The length 5 keeps the null and the dash after it in the string.
  for (const std::string& prefix :
       {std::string("a/b-"), std::string("../up-"), std::string("nul\0-", 5)}) {
    auto refused = TempDir::make_in(parent.path(), prefix);
    ASSERT_FALSE(refused.has_value()) << prefix;
    EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidInput);
  }
  // Covers both kinds of failure: the missing parent was not created, and no refused prefix left a
  // folder behind.
  EXPECT_TRUE(fs::is_empty(parent.path()));

  auto inside = TempDir::make_in(parent.path(), "in-");
  ASSERT_TRUE(inside.has_value()) << inside.error().display();
  EXPECT_EQ(inside->path().parent_path(), parent.path());
}

}  // namespace
}  // namespace base
