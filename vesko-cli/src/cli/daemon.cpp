#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "cli/commands.hpp"
#include "cli/daemon_pid.hpp"
#include "cli/output.hpp"

extern char** environ;

namespace vesko::cli {
namespace {

constexpr int STOP_POLL_ROUNDS = 10;
constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{500};

// Runs `kill -TERM <pid>` found through PATH, sharing our standard streams. Gives whether it
// exited normally with status 0, or the error that kept it from starting.
tl::expected<bool, base::IoError> send_term(std::uint32_t pid) {
  std::string term = "-TERM";
  std::string id = std::to_string(pid);
  std::string prog = "kill";
  char* argv[] = {prog.data(), term.data(), id.data(), nullptr};

  // SIGPIPE is ignored here; the child gets it back at its default.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t child;
  int rc = posix_spawnp(&child, "kill", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return tl::unexpected(base::IoError::from_errno(rc));

  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(base::last_os_error());
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

CommandResult daemon_start(Node&, const Args&) {
  if (is_daemon_running()) {
    // The file can vanish between the two reads; then there is no id to show.
    if (auto pid = read_daemon_pid()) outf("Daemon is already running (PID: {})\n", *pid);
    return {};
  }
  print_out(
      "Starting daemon in background...\n"
      "\n"
      "To start the daemon, run:\n"
      "  vesko-node\n"
      "\n"
      "Or run in background:\n"
      "  vesko-node &\n");
  return {};
}

CommandResult daemon_stop(Node&, const Args&) {
  if (!is_daemon_running()) {
    print_out("Daemon is not running\n");
    return {};
  }
  auto pid = read_daemon_pid();
  if (!pid) return {};
  outf("Stopping daemon (PID: {})...\n", *pid);
  auto sent = send_term(*pid);
  if (!sent) return tl::unexpected(from_io_error(sent.error()));
  if (!*sent) {
    print_out("Failed to send stop signal\n");
    return {};
  }
  for (int round = 0; round < STOP_POLL_ROUNDS; ++round) {
    if (!is_daemon_running()) {
      print_out("Daemon stopped\n");
      return {};
    }
    std::this_thread::sleep_for(STOP_POLL_INTERVAL);
  }
  print_out("Daemon may still be stopping...\n");
  return {};
}

CommandResult daemon_status(Node&, const Args&) {
  if (is_daemon_running()) {
    if (auto pid = read_daemon_pid()) outf("Daemon is running (PID: {})\n", *pid);
    return {};
  }
  print_out("Daemon is not running\n");
  return {};
}

}  // namespace vesko::cli
