// The sticky global error: the first failure of background log work, stored once per open
// database; from then on every log operation returns a copy of it.
#pragma once

#include <atomic>
#include <dravo/config.hpp>
#include <dravo/error.hpp>
#include <tl/expected.hpp>

namespace dravo {

namespace detail {

// Holds nothing or one heap Error. Read and written under an epoch guard: a replaced error is
// freed only after every reader pinned at the time has unpinned.
class GlobalErrorSlot {
 public:
  GlobalErrorSlot() = default;
  GlobalErrorSlot(const GlobalErrorSlot&) = delete;
  GlobalErrorSlot& operator=(const GlobalErrorSlot&) = delete;
  ~GlobalErrorSlot();

  // Stores the error if the slot is empty; otherwise drops it (the first error wins).
  void set(Error error);
  // Success when empty, else a copy of the stored error (which stays).
  tl::expected<void, Error> check() const;
  // Empties the slot; a previous error is released through the epoch scheme.
  void reset();

  // The raw pointer, for the record's debug form only.
  const void* raw() const noexcept { return slot_.load(std::memory_order_acquire); }

 private:
  std::atomic<Error*> slot_{nullptr};
};

}  // namespace detail

// The deep copy of an error. An Io copy keeps the kind; its message becomes the display text of
// the original and the operating-system error number does not survive as a separate value.
Error clone_error(const Error& error);

void set_global_error(const Inner& config, Error error);
tl::expected<void, Error> check_global_error(const Inner& config);
void reset_global_error(const Inner& config);

}  // namespace dravo
