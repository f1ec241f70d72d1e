// The built program end to end: exits, streams, the error report and start-up conditions.
#include <gtest/gtest.h>

#include "support/run_vesko.hpp"

namespace vesko::cli {
namespace {

using testing::run;
using testing::run_vesko;
using testing::RunOptions;

// Text that was asked for goes to stdout with status 0. The same kind of help, shown because a
// subcommand is missing, goes to stderr with status 2, as do usage errors. The stream not used has
// to stay empty.
TEST(Program, ExitStatusesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stderr;  // else on stdout
    std::string starts_with;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, false, "vesko 0.1.0\n"},
      {{}, 2, true, "P2P distributed encrypted storage"},
      {{"daemon"}, 2, true, "Manage the background daemon"},
      {{"help", "backup"}, 0, false, "Backup a file or folder to the local store"},
      {{"Init"}, 2, true, "error: "},
      {{"daemon", "restart"}, 2, true, "error: "},
      {{"init", "extra"}, 2, true, "error: "},
      {{"backup", "--version"}, 2, true, "error: "},
      {{"restore", "x", "--from"}, 2, true, "error: "},
      {{"join", "\xff"}, 2, true, "error: "},
  };
  const base::TempDir home = testing::make_temp_dir();
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // Each run gets a temporary home, so that no case depends on or touches the user's own.
    auto r = run_vesko(c.args, {{"VESKO_HOME", home.path().string()}});
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exit_code, c.status);
    const std::string& stream = c.on_stderr ? r.err : r.out;
    const std::string& other = c.on_stderr ? r.out : r.err;
    EXPECT_EQ(stream.substr(0, c.starts_with.size()), c.starts_with) << stream;
    EXPECT_EQ(other, "");
    if (c.starts_with == "error: ") {
      EXPECT_NE(stream.find("Usage: vesko"), std::string::npos);
      EXPECT_NE(stream.find("--help"), std::string::npos);
    }
  }
  EXPECT_EQ(run_vesko({"--version"}).out, "vesko 0.1.0\n");
}

TEST(Program, NoArgumentsAtAllNotEvenAProgramName) {
  RunOptions o;
  // The program is started with argc 0, so it cannot count on argv[0] for its name; the usage line
  // must still say `vesko`.
  o.empty_argv = true;
  auto r = run(o);
  ASSERT_TRUE(r.exited()) << "signal " << r.signal;
  EXPECT_EQ(r.exit_code, 2);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(r.err.rfind("P2P distributed encrypted storage\n\nUsage: vesko <COMMAND>\n", 0), 0u)
      << r.err;
}

TEST(Program, NonUtf8BackupPathReachesTheCommand) {
  const base::TempDir home = testing::make_temp_dir();
  // The folder "none" is never created, so the command has no store to open. The same kind of
  // bytes given to `join` above is a usage error with status 2, whereas a path may hold them.
  auto r = run_vesko({"backup", "\xff\xfe"}, {{"VESKO_HOME", (home / "none").string()}});
  ASSERT_TRUE(r.exited());
  // Not a usage error: the command ran and failed with its own report.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.substr(0, 7), "Error: ");
}

TEST(Program, BadLogDirectiveIsReportedAndIgnored) {
  RunOptions o;
  o.args = {"--version"};
  // The first directive is valid and the second is not; one line on stderr must name the second
  // alone, and the command still succeeds.
  o.env = {{"VESKO_LOG", "vesko=debug,vesko=verbose"}};
  auto r = run(o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "vesko 0.1.0\n");
  EXPECT_EQ(r.err.rfind("ignoring `vesko=verbose`: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST(Program, ClosedStandardStreamsAtStart) {
  RunOptions o;
  o.args = {"--version"};
  // A stdout closed from the start counts as success with no message, unlike a reader that goes
  // away, which gives status 1 in the last test.
  o.close_stdout = true;
  auto r = run(o);
  ASSERT_TRUE(r.exited()) << "signal " << r.signal;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");

  // The options are reused, so stdout is opened again to leave stdin as the one closed stream.
  o.close_stdout = false;
  o.close_stdin = true;
  r = run(o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "vesko 0.1.0\n");
}

TEST(Program, ReaderGoneEndsWithStatusNotSignal) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{"help", "restore"}}) {
    RunOptions o;
    o.args = args;
    // Writing to a pipe without a reader raises SIGPIPE, whose default action would kill the
    // process; the exited() check rules that out.
    o.stdout_limit = 0;  // nobody reads standard output
    auto r = run(o);
    ASSERT_TRUE(r.exited()) << "signal " << r.signal;
    // Output was lost, so success is not claimed.
    EXPECT_EQ(r.exit_code, 1);
  }
}

}  // namespace
}  // namespace vesko::cli
