#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>

#include "cli/daemon_pid.hpp"
#include "support/run_vesko.hpp"
#include "support/stand_in_daemon.hpp"

namespace vesko::cli {
namespace {

using testing::RunOptions;
using testing::StandInDaemon;

TEST(DaemonPid, ParsesTheFileText) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
  };
  // Whitespace is dropped at both ends, including U+3000 and U+00A0, and one plus sign and leading
  // zeros are allowed. The value must fit 32 bits: 4294967295 passes and 4294967296 does not.
  // "\xff" and "1" are separate literals because a hex escape would otherwise take the 1 as a
  // further digit.
  const std::vector<Case> cases = {
      {"123", 123u},
      {"123\n", 123u},
      {"  42 \t\r\n", 42u},
      {"+7", 7u},
      {"\u3000"
       "9\u00a0",
       9u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {"1 2", std::nullopt},
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"12a", std::nullopt},
      {"\xff"
       "1",
       std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_daemon_pid(c.text), c.pid) << c.text;
}

// Gives each test its own temporary folder with an empty home in it. There is no config.json until
// initialised() is called, so a test begins with a node that was never set up.
class Daemon : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(home()); }

  std::filesystem::path home() const { return tmp_ / "home"; }
  void initialised() const { testing::write_file(home() / "config.json", "{}"); }
  // Writes the text exactly as given, so a test decides on the newline, stray spaces or damage
  // itself.
  void pid_file(const std::string& text) const { testing::write_file(home() / "daemon.pid", text); }

  // A `kill` of our own, first on PATH, that records that it ran and exits with `status`.
  std::string fake_kill_path(int status) const {
    auto bin = tmp_ / "bin";
    std::filesystem::create_directories(bin);
    testing::write_file(bin / "kill", "#!/bin/sh\necho \"$@\" > " + (tmp_ / "kill-ran").string() +
                                          "\nexit " + std::to_string(status) + "\n");
    // Without the execute bit, the script could not be run as `kill`.
    chmod((bin / "kill").c_str(), 0755);
    return bin.string() + ":" + getenv("PATH");
  }
  // Nothing removes the marker, so once the fake has run this stays true for the rest of the test.
  bool kill_ran() const { return std::filesystem::exists(tmp_ / "kill-ran"); }

  testing::RunResult vesko(std::vector<std::string> args,
                           std::map<std::string, std::string> env = {}) const {
    // Set last, so it replaces a VESKO_HOME passed in by the caller and the command stays inside
    // this test's home.
    env["VESKO_HOME"] = home().string();
    return testing::run_vesko(std::move(args), std::move(env));
  }

  base::TempDir tmp_ = testing::make_temp_dir();
};

TEST_F(Daemon, NotRunningForEveryUnusablePidFile) {
  StandInDaemon gone("vesko-node", false);
  const std::string gone_pid = std::to_string(gone.pid());
  ASSERT_EQ(kill(gone.pid(), SIGKILL), 0);
  // The signal may take effect after kill returns, so wait for the end; otherwise the pid could
  // still belong to a running node.
  ASSERT_TRUE(gone.wait_ended(10000));
  // A running process that is not the node program: a stale file whose pid was reused.
  StandInDaemon other("sleeper", false);

  // nullopt means no file at all, which is a different case from "", a file that is empty.
  const std::vector<std::optional<std::string>> files = {
      std::nullopt, "",       "-5",
      "abc",        "1 2",    "4294967296",
      "\xff\xfe",   gone_pid, std::to_string(other.pid())};
  const std::string path = fake_kill_path(0);
  for (const auto& f : files) {
    SCOPED_TRACE(f ? *f : "(no file)");
    // Clears the previous case's file, without which a "(no file)" case could read an old one.
    std::filesystem::remove(home() / "daemon.pid");
    if (f) pid_file(*f);
    auto status = vesko({"daemon", "status"});
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_EQ(status.out, "Daemon is not running\n");
    auto stop = vesko({"daemon", "stop"}, {{"PATH", path}});
    EXPECT_EQ(stop.exit_code, 0);
    EXPECT_EQ(stop.out, "Daemon is not running\n");
    EXPECT_FALSE(kill_ran());
  }
  // The marker only catches the `kill` program; this also shows that no signal ended the process
  // by another route.
  EXPECT_TRUE(other.running());
  // A pid file that is a folder cannot be read either.
  std::filesystem::remove(home() / "daemon.pid");
  std::filesystem::create_directory(home() / "daemon.pid");
  EXPECT_EQ(vesko({"daemon", "status"}).out, "Daemon is not running\n");
}

TEST_F(Daemon, StartExplainsOrReports) {
  auto r = vesko({"daemon", "start"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Not initialized. Run 'vesko init' first.\n");

  initialised();
  r = vesko({"daemon", "start"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "Starting daemon in background...\n\nTo start the daemon, run:\n  vesko-node\n\nOr run "
            "in background:\n  vesko-node &\n");

  StandInDaemon node("vesko-node", false);
  // The space and plus sign are accepted by the parser, and the plain digits expected below show
  // that the parsed number is printed, not the file's text.
  pid_file(" +" + std::to_string(node.pid()) + "\n");
  r = vesko({"daemon", "start"});
  EXPECT_EQ(r.out, "Daemon is already running (PID: " + std::to_string(node.pid()) + ")\n");
  EXPECT_TRUE(node.running());
}

// The pid file alone decides the answer: adding config.json must not change it.
TEST_F(Daemon, StatusWithAndWithoutConfig) {
  StandInDaemon node("vesko-node", false);
  pid_file(std::to_string(node.pid()) + "\n");
  const std::string expected = "Daemon is running (PID: " + std::to_string(node.pid()) + ")\n";
  EXPECT_EQ(vesko({"daemon", "status"}).out, expected);
  initialised();
  EXPECT_EQ(vesko({"daemon", "status"}).out, expected);
}

TEST_F(Daemon, StopEndsANodeThatHonoursTerm) {
  StandInDaemon node("vesko-node", false);
  pid_file(std::to_string(node.pid()));
  auto r = vesko({"daemon", "stop"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "Stopping daemon (PID: " + std::to_string(node.pid()) + ")...\nDaemon stopped\n");
  ASSERT_TRUE(node.wait_ended(10000));
  // The process ended from SIGTERM itself, so stop did not have to use a stronger signal.
  EXPECT_EQ(node.end_signal(), SIGTERM);
}

TEST_F(Daemon, StopGivesUpOnANodeThatIgnoresTerm) {
  StandInDaemon node("vesko-node", true);
  pid_file(std::to_string(node.pid()));
  const std::string first = "Stopping daemon (PID: " + std::to_string(node.pid()) + ")...\n";
  auto begin = std::chrono::steady_clock::now();
  auto r = vesko({"daemon", "stop"});
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, first + "Daemon may still be stopping...\n");
  // Stop must keep waiting for nearly five seconds before it gives up. Only a lower bound is
  // checked, so a slow machine does not fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  // Giving up leaves the node alive, which the second run below relies on.
  EXPECT_TRUE(node.running());

  // The same with the reader gone after the first line: the late line cannot be written, and
  // the program ends with a failure status, not by SIGPIPE.
  RunOptions o;
  o.args = {"daemon", "stop"};
  o.env = {{"VESKO_HOME", home().string()}};
  // Exactly the length of the first line: for pid 1234 that is 22 + 4 + 5 = 31 bytes, newline
  // included.
  o.stdout_limit = first.size();
  auto cut = testing::run(o);
  ASSERT_TRUE(cut.exited()) << "signal " << cut.signal;
  EXPECT_EQ(cut.exit_code, 1);
  EXPECT_EQ(cut.out, first);
}

TEST_F(Daemon, KillThatFailsOrCannotStart) {
  StandInDaemon node("vesko-node", false);
  pid_file(std::to_string(node.pid()));
  // A `kill` that runs but fails is only reported, and the exit status stays 0. One that cannot be
  // started, as further down, is an error with status 1.
  auto r = vesko({"daemon", "stop"}, {{"PATH", fake_kill_path(1)}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Stopping daemon (PID: " + std::to_string(node.pid()) +
                       ")...\nFailed to send stop signal\n");
  // The fake records its arguments, which proves that it was found through PATH and was given this
  // pid with -TERM.
  EXPECT_EQ(testing::read_file(tmp_ / "kill-ran"), "-TERM " + std::to_string(node.pid()) + "\n");
  EXPECT_TRUE(node.running());

  r = vesko({"daemon", "stop"}, {{"PATH", (tmp_ / "nothing-here").string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
  EXPECT_TRUE(node.running());
}

}  // namespace
}  // namespace vesko::cli
