/*
 * Tests the two ways a password or answer gets in: lines read from a descriptor, and a prompt on a
 * terminal with echo off. Pipes feed the line reader, while a pseudo-terminal lets the test type
 * on the master side and watch what the slave side shows. The prompt blocks, so it runs in a
 * thread when its result is wanted and in a child process when a signal is to end it. Terminal
 * settings belong to the device, so the test can follow the echo flag through its own slave
 * descriptor in both cases.
 */
#include "cli/password.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base-testing/subprocess.hpp"
#include "cli/stdin_reader.hpp"
#include "support/run_vesko.hpp"

namespace vesko::cli {
namespace {

std::string str(const core::SecretBytes& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

TEST(StdinReader, LinesInOrderAcrossCallers) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The text "last" gets its newline from the append below, so the one line without an ending is
  // the 20000-byte one.
  std::string input = "y\n  pw  \nlast";
  std::string big(20000, 'x');
  input += "\n" + big;
  // About 20 KB fits in a Linux pipe's default 64 KiB buffer, so this write returns although
  // nobody reads yet.
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // With the write end still open, the reader would wait forever for the rest of the unended line
  // instead of seeing end of file.
  close(fds[1]);
  StdinReader reader(fds[0]);
  // Line endings and blanks are kept, so a blank input line ("\n") stays distinct from end of
  // file, which is an empty string and can be read repeatedly.
  for (std::string expected : {std::string("y\n"), std::string("  pw  \n"), std::string("last\n"),
                               big, std::string(), std::string()}) {
    auto line = reader.read_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(str(*line), expected);
  }
  close(fds[0]);
}

TEST(StdinReader, ReadFailureIsTheOsError) {
  StdinReader reader(-1);
  auto line = reader.read_line();
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().display(), "Bad file descriptor (os error 9)");
}

// A pseudo-terminal whose slave side stands in for /dev/tty. The line discipline is set so that
// carriage returns and Control-U reach the program as typed.
class Pty {
 public:
  Pty() {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    grantpt(master_);
    unlockpt(master_);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave_, 0);
    termios t;
    tcgetattr(slave_, &t);
    // With ICRNL set, a typed carriage return would arrive as a newline and end the line early.
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    // Otherwise the kernel would erase the line itself on Control-U and the program's own handling
    // would go untested.
    t.c_cc[VKILL] = _POSIX_VDISABLE;
    tcsetattr(slave_, TCSANOW, &t);
  }
  ~Pty() {
    close(slave_);
    close(master_);
  }
  int master() const { return master_; }
  int slave() const { return slave_; }

  // What the terminal shows, waiting up to `ms` for more (or until `want` has appeared).
  std::string screen(int ms, std::string_view want = {}) {
    std::string out;
    char buf[256];
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      // Without `want` the whole time is waited out, because nothing marks the end of the output.
      if (!want.empty() && out.find(want) != std::string::npos) break;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1, slave_ = -1;
};

TEST(TerminalPassword, EchoOffNothingTrimmed) {
  if (!testing::have_pty()) GTEST_SKIP() << "no pseudo-terminal here";
  struct Case {
    std::string typed;
    bool ok;
    std::string result;  // password, or the error text
  };
  // One carriage return before the newline goes, a second stays, and only what follows the last
  // Control-U counts. Control-D on an empty line makes the read return nothing, which is reported
  // as end of file. The Control-U literal is split because a hex escape would swallow the "cd"
  // after it as further digits.
  const std::vector<Case> cases = {
      {"pw\n", true, "pw"},
      {" pw \t\n", true, " pw \t"},
      {"pw\r\n", true, "pw"},
      {"pw\r\r\n", true, "pw\r"},
      {"ab\x15"
       "cd\x15"
       "ef\n",
       true, "ef"},
      {"\x04", false, "unexpected end of file"},
      {"\xff\n", false, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Pty pty;
    tl::expected<core::SecretBytes, base::IoError> got = core::SecretBytes();
    // The thread writes `got`, so it may be read only after the join.
    std::thread reader(
        [&] { got = read_password_from_terminal(pty.slave(), pty.slave(), "Password: "); });
    std::string before = pty.screen(10000, "Password: ");
    EXPECT_EQ(before, "Password: ");
    // The prompt comes before echo is switched off; type only once it is.
    for (int i = 0; i < 5000; ++i) {
      termios t;
      tcgetattr(pty.slave(), &t);
      if (!(t.c_lflag & ECHO)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Typed while echo was still on, the password would be shown by the kernel and fail the check
    // below.
    ASSERT_EQ(write(pty.master(), c.typed.data(), c.typed.size()),
              static_cast<ssize_t>(c.typed.size()));
    reader.join();
    std::string after = pty.screen(50);
    EXPECT_EQ(after.find("pw"), std::string::npos) << "echoed: " << after;
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok)
      EXPECT_EQ(str(*got), c.result);
    else
      EXPECT_EQ(got.error().display(), c.result);
    termios t;
    tcgetattr(pty.slave(), &t);
    EXPECT_TRUE(t.c_lflag & ECHO) << "echo not restored";
  }
}

// Control-C (or another ending signal) at the prompt must not leave the terminal without echo.
TEST(TerminalPassword, EchoComesBackWhenASignalEndsThePrompt) {
  if (!testing::have_pty()) GTEST_SKIP() << "no pseudo-terminal here";
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Pty pty;
    // A signal that ends the prompt ends its whole process, so the prompt runs in a child.
    auto child = base::testing::Subprocess::fork([&] {
      (void)read_password_from_terminal(pty.slave(), pty.slave(), "Password: ");
      return 0;
    });
    bool quiet = false;
    for (int i = 0; i < 5000 && !quiet; ++i) {
      termios t;
      tcgetattr(pty.slave(), &t);
      quiet = !(t.c_lflag & ECHO);
      if (!quiet) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(quiet) << "echo never switched off";
    child.signal(sig);
    const auto ended = child.wait_for(std::chrono::seconds(5));
    if (!ended) {
      // FAIL returns from the test at once, so the child has to be reaped first.
      child.kill_and_reap();
      FAIL() << "the prompt outlived its signal";
    }
    // The child must die of the signal itself, not exit normally after restoring echo, so that its
    // parent can tell an interruption from a finished prompt.
    EXPECT_EQ(ended->signal(), sig) << "status " << ended->raw();
    termios t;
    tcgetattr(pty.slave(), &t);
    EXPECT_TRUE(t.c_lflag & ECHO) << "echo not restored";
  }
}

}  // namespace
}  // namespace vesko::cli
