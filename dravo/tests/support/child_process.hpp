// Runs one test of this same test binary in a child process (a fresh exec, so the child starts
// with none of the parent's threads or engine state) and reads what it reports on a pipe.
//
// The child test finds its arguments in environment variables and writes its reports to the
// file descriptor kReportFd; it is named DISABLED_* so that ordinary runs never pick it up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace dravo::test {

inline constexpr int kReportFd = 3;

class ChildProcess {
 public:
  // Starts `test_name` (Suite.DISABLED_Name) with the extra environment variables.
  static ChildProcess spawn(const std::string& test_name, const std::vector<std::pair<std::string, std::string>>& env);

  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  // Kills and reaps the child if it still runs.
  ~ChildProcess();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits up to `limit` for at least one more byte of report; appends what arrived to the
  // buffer and returns false on timeout or end of the pipe.
  bool read_some(std::chrono::milliseconds limit);
  // Reads until the pipe ends or `limit` passes.
  void read_to_end(std::chrono::milliseconds limit);
  const std::string& report() const { return report_; }
  // Complete lines reported so far.
  std::vector<std::string> lines() const;

  void kill_now();
  // Waits up to `limit` for the child to end; its wait status, or -1 when it had to be killed.
  int wait(std::chrono::milliseconds limit);

 private:
  ChildProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string report_;
};

// In the child: the value of an environment variable, or empty.
std::string child_env(const char* name);
// In the child: writes a whole line to the report pipe; false when it cannot.
bool report_line(const std::string& line);

}  // namespace dravo::test
