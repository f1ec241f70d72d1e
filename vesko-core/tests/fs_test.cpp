/*
 * Exercises create_dir_all on a real temporary folder, covering paths that exist already as well
 * as ones a file blocks.
 */
#include "vesko-core/fs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.hpp"

namespace vesko::core {
namespace {

namespace fs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  base::TempDir dir_ = testing::make_temp_dir();
};

TEST_F(FsTest, CreateDirAll) {
  // An empty path succeeds, as there is nothing to create.
  EXPECT_TRUE(create_dir_all(""));
  EXPECT_TRUE(create_dir_all(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(create_dir_all(dir_ / "a" / "b"));  // exists already

  // A link to a folder counts as an existing folder.
  fs::create_directory_symlink(dir_ / "a", dir_ / "link");
  EXPECT_TRUE(create_dir_all(dir_ / "link"));

  std::ofstream(dir_ / "file") << "x";
  auto in_the_way = create_dir_all(dir_ / "file");
  ASSERT_FALSE(in_the_way);
  EXPECT_EQ(in_the_way.error().display(), "File exists (os error 17)");
  // The error differs from the one above: here the file is a parent, so the path cannot be entered
  // at all.
  auto below_file = create_dir_all(dir_ / "file" / "sub");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().display(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace vesko::core
