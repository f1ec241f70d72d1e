/*
 * Tests the child process helper with real children, mainly small sh scripts: descriptor wiring,
 * input, environment, folder, time limits, exit codes and reading by line. The 30 second limits
 * turn a hang into a failed check, while the short ones are meant to run out.
 */
#include "base-testing/subprocess.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace base::testing {
namespace {

using namespace std::chrono_literals;

// The end comes when the last copy of the write end closes, which for these scripts is when the
// shell exits.
std::string output_of(Subprocess& child, int fd) {
  std::string out;
  EXPECT_TRUE(read_to_end(child.fd(fd), out, 30s)) << "no end of output on " << fd;
  return out;
}

// Each row wires the child's descriptors one way and says what the parent reads back.
TEST(Subprocess, WiresTheDescriptorsAsAsked) {
  struct Case {
    const char* what;
    std::vector<Redirect> fds;
    const char* script;
    // The child's number for the descriptor; fd() turns it into the parent's end of that pipe.
    int read_fd;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"standard output", {Redirect::from_child(1)}, "echo out", 1, "out\n"},
      {"a further descriptor",
       {Redirect::from_child(3), Redirect::null(1)},
       "echo hidden; echo report >&3",
       3,
       "report\n"},
      {"errors onto output",
       {Redirect::from_child(1), Redirect::same_as(2, 1)},
       "echo one; echo two >&2",
       1,
       "one\ntwo\n"},
      // The pipes made first may take the very numbers the child is given: none may be lost.
      {"sources on the targets' numbers",
       {Redirect::from_child(4), Redirect::from_child(3), Redirect::null(0)},
       "echo four >&4; echo three >&3; cat; echo end >&4",
       4,
       "four\nend\n"},
      {"closed",
       {Redirect::from_child(1), Redirect::closed(3)},
       "if echo x >&3; then echo open; else echo closed; fi 2>/dev/null",
       1,
       "closed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Command run;
    run.argv = {"sh", "-c", c.script};
    run.fds = c.fds;
    Subprocess child = Subprocess::spawn(run);
    // Output is read before the wait, since a child blocked on a full pipe would not exit.
    EXPECT_EQ(output_of(child, c.read_fd), c.expected);
    EXPECT_TRUE(child.wait_or_kill(30s).succeeded());
  }
}

TEST(Subprocess, InputEnvironmentAndFolderReachTheChild) {
  Command run;
  // One line of output proves all three: "typed" came through standard input, "hello" from add_env
  // and "/" from cwd.
  run.argv = {"sh", "-c", "read line; echo \"$line $GREETING $(pwd)\""};
  run.add_env = {"GREETING=hello"};
  run.cwd = "/";
  run.fds = {Redirect::to_child(0), Redirect::from_child(1)};
  Subprocess child = Subprocess::spawn(run);
  ASSERT_EQ(::write(child.fd(0), "typed\n", 6), 6);
  child.close_fd(0);
  EXPECT_EQ(output_of(child, 1), "typed hello /\n");
  EXPECT_TRUE(child.wait_or_kill(30s).succeeded());
}

TEST(Subprocess, AChildPastItsTimeIsKilledAndNeverSignalledOnceReaped) {
  Subprocess child = Subprocess::fork([] {
    for (int i = 0; i < 600; ++i) ::sleep(1);  // bounded: ten minutes at most
    return 0;
  });
  EXPECT_FALSE(child.wait_for(0ms));
  // Signal 0 sends nothing and only asks whether the child can be signalled.
  EXPECT_TRUE(child.signal(0));
  const ExitStatus ended = child.wait_or_kill(10ms);
  EXPECT_FALSE(ended.exited());
  EXPECT_EQ(ended.signal(), SIGKILL);
  // SIGKILL is 9, so this is 137.
  EXPECT_EQ(ended.shell_code(), 128 + SIGKILL);
  EXPECT_FALSE(child.signal(SIGTERM)) << "a reaped pid may be someone else's";
  ASSERT_TRUE(child.status());
  EXPECT_EQ(child.status()->raw(), ended.raw());
}

TEST(Subprocess, ExitCodesTellWhatFailed) {
  EXPECT_EQ(Subprocess::fork([] { return 7; }).wait_or_kill(30s).code(), 7);
  Command missing;
  // A name with a slash skips the PATH search, so the failure comes from execve in the child. The
  // bare unknown name further down fails in the search and throws before any fork.
  missing.argv = {"/nonexistent/program"};
  EXPECT_EQ(Subprocess::spawn(missing).wait_or_kill(30s).code(), 127);
  Command nowhere;
  nowhere.argv = {"true"};
  // The program itself is found; chdir then fails in the child before execve is reached.
  nowhere.cwd = "/nonexistent";
  EXPECT_EQ(Subprocess::spawn(nowhere).wait_or_kill(30s).code(), 126);
  Command unknown;
  unknown.argv = {"no-such-program-anywhere"};
  EXPECT_THROW(Subprocess::spawn(unknown), std::runtime_error);
}

TEST(Subprocess, ReadLineTakesOneLineAndLeavesTheRest) {
  Command run;
  // The sleep holds the write end open, so the third read_line meets its limit and not the end of
  // input. exec makes the sleep the child itself, so the kill in the destructor reaches it.
  run.argv = {"sh", "-c", "echo first; echo second; exec sleep 30"};
  run.fds = {Redirect::from_child(1)};
  Subprocess child = Subprocess::spawn(run);
  EXPECT_EQ(read_line(child.fd(1), 30s), "first");
  EXPECT_EQ(read_line(child.fd(1), 30s), "second");
  EXPECT_EQ(read_line(child.fd(1), 20ms), std::nullopt) << "nothing more within the limit";
}

}  // namespace
}  // namespace base::testing
