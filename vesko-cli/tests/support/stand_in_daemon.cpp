#include "support/stand_in_daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace vesko::cli::testing {

StandInDaemon::StandInDaemon(const std::string& name, bool ignore_term) {
  char comm[16] = {};
  name.copy(comm, sizeof comm - 1);
  // The child says when it carries its name: on a busy machine it may not have run at all by the
  // time the test looks at it, and it would still be named after the test program.
  int named[2];
  if (pipe2(named, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  child_ = base::testing::Subprocess::fork([&]() -> int {
    // Async-signal-safe calls only: the test process has threads.
    prctl(PR_SET_NAME, comm, 0, 0, 0);
    signal(SIGTERM, ignore_term ? SIG_IGN : SIG_DFL);
    close(named[0]);
    close(named[1]);                          // end of file for the parent: named, and SIGTERM set
    for (int i = 0; i < 1200; ++i) sleep(1);  // bounded: twenty minutes at most
    return 0;
  });
  pid_ = child_.pid();
  close(named[1]);
  pollfd ready{named[0], POLLIN, 0};
  poll(&ready, 1, 10000);  // bounded; a child that never gets there fails the test's own checks
  close(named[0]);
  reaper_ = std::thread([this] {
    while (!stop_.load()) {
      {
        std::lock_guard lock(mutex_);
        if (child_.poll()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

StandInDaemon::~StandInDaemon() {
  {
    std::lock_guard lock(mutex_);
    child_.signal(SIGKILL);  // refused once reaped, so the pid is never someone else's
  }
  // Let the reaper collect it.
  wait_ended(10000);
  stop_.store(true);
  reaper_.join();
  std::lock_guard lock(mutex_);
  child_.kill_and_reap();
}

bool StandInDaemon::running() const {
  std::lock_guard lock(mutex_);
  return !child_.status();
}

int StandInDaemon::end_signal() const {
  std::lock_guard lock(mutex_);
  const auto ended = child_.status();
  return ended ? ended->signal() : 0;
}

bool StandInDaemon::wait_ended(int ms) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (!running()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !running();
}

}  // namespace vesko::cli::testing
