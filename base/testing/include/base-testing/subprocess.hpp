// The one owner of a child process in tests and benchmarks. A child is started by fork (a
// function run in it) or by exec (a command), with chosen descriptors wired to pipes or files.
// It is signalled only while it is still ours: once reaped, its pid may belong to someone else,
// so nothing is sent to it any more. Every wait is bounded unless it says otherwise, and
// dropping a child that still runs kills it by its pid (SIGKILL) and reaps it.
//
// Not thread-safe: a test that reaps on one thread and asks on another guards the object with a
// mutex of its own. Starting throws std::runtime_error (seen only by test binaries and
// benchmarks), naming what could not be done.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace base::testing {

// How a child ended, from its wait status.
class ExitStatus {
 public:
  explicit ExitStatus(int raw) : raw_(raw) {}
  int raw() const { return raw_; }
  bool exited() const;
  // The exit code; -1 when a signal ended it.
  int code() const;
  // The signal that ended it; 0 when it exited.
  int signal() const;
  // Exited with code 0.
  bool succeeded() const { return exited() && code() == 0; }
  // The code as a shell reports it: the exit code, or 128 + the signal.
  int shell_code() const { return exited() ? code() : 128 + signal(); }

 private:
  int raw_;
};

// What one of the child's descriptors is at its start.
struct Redirect {
  enum class Kind { FromChild, ToChild, Fd, Null, Append, SameAs, Closed };
  int fd = -1;  // the child's descriptor
  Kind kind = Kind::Null;
  int source = -1;   // Fd: the parent's descriptor (copied); SameAs: the child's other descriptor
  std::string path;  // Append

  // A pipe the parent reads what the child writes to `fd` from.
  static Redirect from_child(int fd) { return {fd, Kind::FromChild, -1, {}}; }
  // A pipe the parent writes the child's input on `fd` into.
  static Redirect to_child(int fd) { return {fd, Kind::ToChild, -1, {}}; }
  // A copy of the parent's open descriptor `parent_fd`.
  static Redirect copy_of(int fd, int parent_fd) { return {fd, Kind::Fd, parent_fd, {}}; }
  // /dev/null, open for reading and writing.
  static Redirect null(int fd) { return {fd, Kind::Null, -1, {}}; }
  // The file at `path`, created when missing, written at its end.
  static Redirect append(int fd, std::string path) {
    return {fd, Kind::Append, -1, std::move(path)};
  }
  // The same as the child's `other` descriptor (set earlier in the list), as in `2>&1`.
  static Redirect same_as(int fd, int other) { return {fd, Kind::SameAs, other, {}}; }
  // Closed in the child.
  static Redirect closed(int fd) { return {fd, Kind::Closed, -1, {}}; }
};

// A program to exec.
struct Command {
  std::vector<std::string> argv;
  // The file to exec; empty: argv[0], searched in PATH when it holds no '/'.
  std::string program;
  // The whole environment as "KEY=value" texts; none: this process's.
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> add_env;  // "KEY=value" texts set over that
  std::string cwd;                   // empty: inherited
  std::vector<Redirect> fds;
};

class Subprocess {
 public:
  // Forks. The child sets up `fds`, runs `child` and exits with what it returns. A test process
  // has threads, so `child` makes only async-signal-safe calls (then ends in exec or _exit)
  // unless the caller knows the process has one thread.
  static Subprocess fork(const std::vector<Redirect>& fds, const std::function<int()>& child);
  static Subprocess fork(const std::function<int()>& child) { return fork({}, child); }
  // Starts `command`; a child that cannot exec it exits with 127 (126 when `cwd` is missing).
  static Subprocess spawn(const Command& command);

  Subprocess() = default;
  Subprocess(Subprocess&& o) noexcept;
  Subprocess& operator=(Subprocess&& o) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The parent's end of the pipe on the child's descriptor `child_fd`, or -1.
  int fd(int child_fd) const;
  // Closes that end (the child sees the end of its input, or a reader gone).
  void close_fd(int child_fd);
  // Hands that end over to the caller.
  UniqueFd take_fd(int child_fd);

  // How it ended, once a poll or a wait reaped it; nothing before.
  std::optional<ExitStatus> status() const { return status_; }
  // How it ended, without waiting; nothing while it runs.
  std::optional<ExitStatus> poll();
  // Waits up to `limit` for it to end; nothing when it still runs then.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  // Waits up to `limit`, then kills it and reaps it (it then reads as ended by SIGKILL).
  ExitStatus wait_or_kill(std::chrono::milliseconds limit);
  // Waits with no bound, for a child that bounds its own work.
  ExitStatus wait();
  // Sends `sig` while the child is not reaped; false once it was (or when kill fails).
  bool signal(int sig);
  // Kills it (unless reaped already) and reaps it.
  ExitStatus kill_and_reap();
  // What it used (CPU times, peak resident memory in KiB as ru_maxrss), once reaped.
  const std::optional<rusage>& usage() const { return usage_; }
  std::optional<long> peak_rss_kb() const {
    return usage_ ? std::optional<long>(usage_->ru_maxrss) : std::nullopt;
  }

 private:
  explicit Subprocess(pid_t pid) : pid_(pid) {}
  bool reap(int options);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::optional<rusage> usage_;
  std::vector<std::pair<int, UniqueFd>> pipes_;  // the child's descriptor, the parent's end
};

// The path of the running program (from /proc/self/exe).
std::string this_program();

// Waits up to `limit` for input on `fd` and appends one read's worth to `into`; false on timeout
// or at the end of the input.
bool read_some(int fd, std::string& into, std::chrono::milliseconds limit);
// Appends everything until the end of the input or until `limit` passes; true at the end.
bool read_to_end(int fd, std::string& into, std::chrono::milliseconds limit);
// One line (without its newline) within `limit`; nothing on timeout or at the end of the input
// before a newline.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit);

}  // namespace base::testing
