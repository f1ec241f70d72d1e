/*
 * Keeps the first error in an atomic pointer that threads read and replace without a lock. An
 * epoch guard is pinned around each set, check and reset, so an error being copied is not freed by
 * a reset on another thread. The free functions at the end forward to the slot that the
 * configuration holds.
 */
#include "global_error.hpp"

#include "epoch.hpp"

namespace dravo {

Error clone_error(const Error& error) {
  if (const base::IoError* io = error.io_error())
    return Error::io(base::IoError::custom(io->kind(), io->display()));
  return error;
}

namespace detail {

GlobalErrorSlot::~GlobalErrorSlot() {
  // The last configuration handle is gone: no reader can still hold the pointer.
  delete slot_.exchange(nullptr, std::memory_order_acquire);
}

void GlobalErrorSlot::set(Error error) {
  epoch::Guard guard = epoch::pin();
  auto* fresh = new Error(std::move(error));
  Error* expected = nullptr;
  // Only an empty slot accepts the new error. After a reset the next error can be stored again.
  if (!slot_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    delete fresh;  // the first stored error wins
  }
}

tl::expected<void, Error> GlobalErrorSlot::check() const {
  epoch::Guard guard = epoch::pin();
  // Pairs with the exchange in set, so the Error is seen fully built.
  const Error* stored = slot_.load(std::memory_order_acquire);
  if (stored == nullptr) return {};
  return tl::make_unexpected(clone_error(*stored));
}

void GlobalErrorSlot::reset() {
  epoch::Guard guard = epoch::pin();
  Error* old = slot_.exchange(nullptr, std::memory_order_acq_rel);
  // A thread in check may still be copying from this pointer.
  if (old != nullptr) guard.defer_delete(old);
}

}  // namespace detail

void set_global_error(const Inner& config, Error error) {
  config.global_error->set(std::move(error));
}

tl::expected<void, Error> check_global_error(const Inner& config) {
  return config.global_error->check();
}

void reset_global_error(const Inner& config) { config.global_error->reset(); }

}  // namespace dravo
