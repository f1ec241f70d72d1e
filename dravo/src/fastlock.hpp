// A one-byte lock that is only ever tried, never waited for: a thread that misses it leaves the
// work it guards to the next thread that gets it.
#pragma once

#include <atomic>

#include "fatal.hpp"

namespace dravo {

class FastLock {
 public:
  bool try_lock() noexcept { return !locked_.exchange(true, std::memory_order_acquire); }

  void unlock() noexcept {
    if (!locked_.exchange(false, std::memory_order_release)) {
      // Releasing a lock nobody holds means the guarded state may already be corrupt.
      fatal("assertion failed: self.mu.lock.swap(false, Release)");
    }
  }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace dravo
