#include "base/full_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/unique_fd.hpp"

namespace base {
namespace {

struct Pipe {
  UniqueFd read, write;
};

Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

extern "C" void ignore_signal(int) {}

// The pipe holds far less than is written, so the writer blocks, is cut short and interrupted
// while a slow reader drains it in small pieces; every byte must arrive once, in order.
TEST(FullIo, WriteAllSurvivesShortWritesAndInterrupts) {
  struct sigaction sa {};
  sa.sa_handler = ignore_signal;  // no SA_RESTART: a blocked write returns EINTR or short
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  Pipe p = make_pipe();
  ASSERT_GT(::fcntl(p.write.get(), F_SETPIPE_SZ, 4096), 0);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);

  std::atomic<bool> done{false};
  IoStatus result;
  std::thread writer([&] {
    result = write_all(p.write.get(), data);
    done.store(true, std::memory_order_release);
    p.write.reset();  // the reader sees the end even when the write failed
  });
  std::string got;
  char buf[1000];
  for (int round = 0; round < 100000 && got.size() < data.size(); ++round) {
    if (round % 16 == 0) ::pthread_kill(writer.native_handle(), SIGUSR1);
    const ssize_t n = ::read(p.read.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(done.load(std::memory_order_acquire));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(FullIo, WriteAllAnswers) {
  Pipe p = make_pipe();
  EXPECT_TRUE(write_all(p.write.get(), std::string_view()));  // nothing to write: no call made
  p.read.reset();
  ::signal(SIGPIPE, SIG_IGN);
  auto broken = write_all(p.write.get(), "x");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(broken.error().display(), "Broken pipe (os error 32)");
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  EXPECT_EQ(write_all(full.get(), "x").error().kind(), IoErrorKind::StorageFull);
  EXPECT_EQ(write_all(-1, "x").error().os_code(), EBADF);
}

TEST(FullIo, ReadFullStopsOnlyAtTheEnd) {
  Pipe p = make_pipe();
  std::thread writer([&] {
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(::write(p.write.get(), "abc", 3), 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    p.write.reset();
  });
  std::uint8_t buf[20];
  auto first = read_full(p.read.get(), buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 20u);
  auto rest = read_full(p.read.get(), buf);
  writer.join();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 10u);
  EXPECT_EQ(*read_full(p.read.get(), buf), 0u);
}

TEST(UniqueFd, ClosesOnceAndHandsOver) {
  Pipe p = make_pipe();
  const int fd = p.read.get();
  UniqueFd moved(std::move(p.read));
  EXPECT_FALSE(p.read);
  EXPECT_EQ(moved.get(), fd);
  EXPECT_TRUE(moved.close());
  EXPECT_FALSE(moved);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
  EXPECT_TRUE(moved.close());           // nothing left to close
}

}  // namespace
}  // namespace base
