#include "base/interrupt.hpp"

#include <atomic>

namespace base {

namespace {

std::atomic<int> requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free store");

void on_signal(int signal_number) {
  int none = 0;
  requested.compare_exchange_strong(none, signal_number, std::memory_order_relaxed);
}

}  // namespace

InterruptScope::InterruptScope() {
  requested.store(0, std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Restarted calls: the workers' reads and writes go on. Reset on delivery: a second signal
  // finds the default action, for a user who wants out at once.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  ::sigaction(SIGINT, &action, &previous_int_);
  ::sigaction(SIGTERM, &action, &previous_term_);
  // A signal the process was started ignoring (a background job of a shell without job
  // control) stays ignored.
  if (previous_int_.sa_handler == SIG_IGN) ::sigaction(SIGINT, &previous_int_, nullptr);
  if (previous_term_.sa_handler == SIG_IGN) ::sigaction(SIGTERM, &previous_term_, nullptr);
}

InterruptScope::~InterruptScope() {
  ::sigaction(SIGINT, &previous_int_, nullptr);
  ::sigaction(SIGTERM, &previous_term_, nullptr);
}

int interrupt_signal() noexcept { return requested.load(std::memory_order_relaxed); }

}  // namespace base
