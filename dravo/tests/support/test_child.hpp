// Runs one test of this same test binary in a child process (a fresh exec, so the child starts
// with none of the parent's threads or engine state) and reads what it reports on a pipe.
//
// The child test finds its arguments in environment variables and writes its reports to the
// file descriptor kReportFd; it is named DISABLED_* so that ordinary runs never pick it up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "base-testing/subprocess.hpp"

namespace dravo::test {

inline constexpr int kReportFd = 3;

class TestChild {
 public:
  // Starts `test_name` (Suite.DISABLED_Name) with the extra environment variables; throws when
  // it cannot.
  static TestChild spawn(const std::string& test_name,
                         const std::vector<std::pair<std::string, std::string>>& env);

  bool started() const { return child_.started(); }
  pid_t pid() const { return child_.pid(); }

  // Waits up to `limit` for at least one more byte of report; appends what arrived to the
  // buffer and returns false on timeout or end of the pipe.
  bool read_some(std::chrono::milliseconds limit);
  // Reads until the pipe ends or `limit` passes.
  void read_to_end(std::chrono::milliseconds limit);
  const std::string& report() const { return report_; }
  // Complete lines reported so far.
  std::vector<std::string> lines() const;

  void kill_now() { child_.signal(SIGKILL); }
  // Waits up to `limit` for the child to end; its wait status, or -1 when it had to be killed.
  int wait(std::chrono::milliseconds limit);

 private:
  explicit TestChild(base::testing::Subprocess child) : child_(std::move(child)) {}

  base::testing::Subprocess child_;
  std::string report_;
};

// In the child: the value of an environment variable, or empty.
std::string child_env(const char* name);
// In the child: writes a whole line to the report pipe; false when it cannot.
bool report_line(const std::string& line);

}  // namespace dravo::test
