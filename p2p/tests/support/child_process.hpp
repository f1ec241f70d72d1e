// A child process with its standard output on a pipe; ended by its pid when dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace p2p::test {

class ChildProcess {
 public:
  // Starts `argv[0]` (searched in PATH) in `cwd`. Check `started()`.
  ChildProcess(const std::vector<std::string>& argv, const std::string& cwd);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Complete lines printed so far and not yet taken.
  std::vector<std::string> take_lines();
  // The exit status once the process ended; nothing while it runs.
  std::optional<int> poll_exit();
  const std::string& output() const { return all_; }
  void kill_now();

 private:
  void drain();
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_, all_;
  std::optional<int> status_;
};

}  // namespace p2p::test
