#include "vesko-core/fs.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "support/temp_home.hpp"

namespace vesko::core {
namespace {

namespace fs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }
  fs::path dir_;
};

TEST_F(FsTest, CreateDirAll) {
  EXPECT_TRUE(create_dir_all(""));
  EXPECT_TRUE(create_dir_all(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(create_dir_all(dir_ / "a" / "b"));  // exists already

  fs::create_directory_symlink(dir_ / "a", dir_ / "link");
  EXPECT_TRUE(create_dir_all(dir_ / "link"));

  std::ofstream(dir_ / "file") << "x";
  auto in_the_way = create_dir_all(dir_ / "file");
  ASSERT_FALSE(in_the_way);
  EXPECT_EQ(in_the_way.error().display(), "File exists (os error 17)");
  auto below_file = create_dir_all(dir_ / "file" / "sub");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().display(), "Not a directory (os error 20)");
}

TEST_F(FsTest, ReadFile) {
  std::ofstream(dir_ / "f", std::ios::binary) << std::string("a\0b", 3);
  EXPECT_EQ(read_file(dir_ / "f").value(), std::string("a\0b", 3));
  EXPECT_EQ(read_file(dir_ / "missing").error().display(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(dir_).error().display(), "Is a directory (os error 21)");
}

TEST_F(FsTest, AtomicWriteReplacesWholeOrNothing) {
  const fs::path target = dir_ / "t";
  ASSERT_TRUE(write_file_atomic(target, "first version"));
  ASSERT_TRUE(write_file_atomic(target, "2nd"));
  EXPECT_EQ(read_file(target).value(), "2nd");
  EXPECT_EQ(entries(), 1u);

  // A write cut short by the file-size limit leaves the old content and no temporary. Done in a
  // child so the limit and its signal stay there.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {4, 4};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const bool ok = write_file_atomic(target, "much longer than four bytes").has_value();
    ::_exit(ok ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(read_file(target).value(), "2nd");
  EXPECT_EQ(entries(), 1u);

  auto no_dir = write_file_atomic(dir_ / "none" / "t", "x");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().os_code(), ENOENT);
}

TEST_F(FsTest, AtomicWriteMode) {
  const mode_t old = ::umask(022);
  ASSERT_TRUE(write_file_atomic(dir_ / "open", "x", 0666));
  ASSERT_TRUE(write_file_atomic(dir_ / "secret", "x", 0600));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir_ / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vesko::core
