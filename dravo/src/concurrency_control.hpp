// One process-wide record that every tree operation, flush and flusher pass enters for its
// duration (the read side). Nothing in this system takes the exclusive side, so entering costs one
// atomic addition and never blocks; the shared lock is only taken if an exclusive user ever set
// the flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <utility>

namespace dravo {

class ConcurrencyControl {
 public:
  static constexpr std::uint64_t kExclusiveBit = std::uint64_t{1} << 31;

  // Held for the duration of one operation; belongs to the thread that entered. Nests.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept
        : cc_(std::exchange(other.cc_, nullptr)), shared_lock_(other.shared_lock_) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (cc_ == nullptr) return;
      if (shared_lock_) {
        cc_->lock_.unlock_shared();
      } else {
        cc_->active_.fetch_sub(1, std::memory_order_acq_rel);
      }
    }

   private:
    friend class ConcurrencyControl;
    ReadGuard(ConcurrencyControl* cc, bool shared_lock) noexcept
        : cc_(cc), shared_lock_(shared_lock) {}
    ConcurrencyControl* cc_;
    bool shared_lock_;
  };

  [[nodiscard]] ReadGuard read() {
    std::uint64_t before = active_.fetch_add(1, std::memory_order_acq_rel);
    if (before < kExclusiveBit) return ReadGuard(this, false);
    active_.fetch_sub(1, std::memory_order_acq_rel);
    lock_.lock_shared();
    return ReadGuard(this, true);
  }

  std::uint64_t active() const noexcept { return active_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> active_{0};
  std::shared_mutex lock_;  // the exclusive side; readers queue on it once kExclusiveBit is set
};

// The process-wide instance, built on first use and never freed.
ConcurrencyControl& concurrency_control();

}  // namespace dravo
