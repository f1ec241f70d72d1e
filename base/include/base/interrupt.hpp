// Ctrl-C (SIGINT) and SIGTERM as a request to stop, for work that can end in order: while an
// InterruptScope lives, the first of these signals only records itself, and the loops of that
// work read interrupt_signal() and stop taking more; what they already finished stays. A second
// signal of the same kind ends the process as it would have without the scope. A signal that the
// process was started ignoring stays ignored.
//
// Threads: the scope is made and dropped on one thread, one scope at a time; interrupt_signal()
// may be read from any thread. The handler does nothing but an atomic store.
#pragma once

#include <signal.h>

namespace base {

class InterruptScope {
 public:
  // Clears what an earlier scope recorded, then installs the handlers.
  InterruptScope();
  // Puts the earlier handlers back; what was recorded stays readable.
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct sigaction previous_int_ {
  }, previous_term_{};
};

// The signal that asked to stop (SIGINT or SIGTERM); 0 while none has.
int interrupt_signal() noexcept;

// The exit status a shell gives a process that this signal ended: 128 + its number.
inline int exit_status_for(int signal_number) noexcept { return 128 + signal_number; }

}  // namespace base
