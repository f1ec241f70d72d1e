/*
 * Tests reading a file whole and replacing one atomically, in a temporary folder made anew for
 * each test. Besides content, errors and permission bits, the checks count the folder's entries,
 * which shows whether a temporary file was left behind.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>

#include "base-testing/subprocess.hpp"
#include "base/atomic_file.hpp"
#include "base/full_io.hpp"
#include "base/temp_dir.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TempDir::make("base-files-");
    // A fatal failure here keeps the test body from running with an empty dir_.
    ASSERT_TRUE(made.has_value()) << made.error().display();
    scratch_.emplace(std::move(*made));
    dir_ = scratch_->path();
  }
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }
  std::optional<TempDir> scratch_;
  fs::path dir_;
};

TEST_F(FilesTest, ReadFile) {
  // The length is given because the string would otherwise end at the null byte, as "a".
  std::ofstream(dir_ / "f", std::ios::binary) << std::string("a\0b", 3);
  EXPECT_EQ(read_file(dir_ / "f").value(), std::string("a\0b", 3));
  EXPECT_EQ(read_file(dir_ / "missing").error().display(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(dir_).error().display(), "Is a directory (os error 21)");
}

TEST_F(FilesTest, AtomicWriteReplacesWholeOrNothing) {
  const fs::path target = dir_ / "t";
  ASSERT_TRUE(write_file_atomic(target, "first version"));
  ASSERT_TRUE(write_file_atomic(target, "2nd"));
  EXPECT_EQ(read_file(target).value(), "2nd");
  EXPECT_EQ(entries(), 1u);

  // A write cut short by the file-size limit leaves the old content and no temporary. Done in a
  // child so the limit and its signal stay there.
  auto child = testing::Subprocess::fork([&] {
    // SIGXFSZ would end the child by default. Ignored, it lets the write past four bytes fail with
    // an error instead, which the child reports as exit code 3.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      4, 4
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const bool ok = write_file_atomic(target, "much longer than four bytes").has_value();
    return ok ? 0 : 3;
  });
  const auto status = child.wait_or_kill(std::chrono::seconds(60));
  ASSERT_TRUE(status.exited());
  EXPECT_EQ(status.code(), 3);
  EXPECT_EQ(read_file(target).value(), "2nd");
  EXPECT_EQ(entries(), 1u);

  auto no_dir = write_file_atomic(dir_ / "none" / "t", "x");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().os_code(), ENOENT);
}

TEST_F(FilesTest, AtomicWriteMode) {
  // A fixed umask makes the result independent of the caller's: 0666 loses the 022 bits and
  // becomes 0644, while 0600 has none of them to lose.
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
}  // namespace base
