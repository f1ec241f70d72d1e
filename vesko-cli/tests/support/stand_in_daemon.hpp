// A child process of the test that stands in for the background node program: it only sleeps,
// under the name the test gives it, and either ends on SIGTERM or ignores it. It is reaped as
// soon as it ends (so its /proc entry goes away as for a real daemon) and killed by its own pid
// at the end of the test; a pid is never signalled after it was reaped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "base-testing/subprocess.hpp"

namespace vesko::cli::testing {

class StandInDaemon {
 public:
  StandInDaemon(const std::string& name, bool ignore_term);
  ~StandInDaemon();
  StandInDaemon(const StandInDaemon&) = delete;
  StandInDaemon& operator=(const StandInDaemon&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const;
  // The signal that ended it, 0 while it runs or when it exited.
  int end_signal() const;
  // Waits up to `ms` for it to end.
  bool wait_ended(int ms) const;

 private:
  pid_t pid_ = -1;
  mutable std::mutex mutex_;  // guards child_ (the reaper polls it while the test asks)
  base::testing::Subprocess child_;
  std::atomic<bool> stop_{false};
  std::thread reaper_;
};

}  // namespace vesko::cli::testing
