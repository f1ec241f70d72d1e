// Epoch-based deferred reclamation.
//
// A thread that loads a pointer others may replace holds a Guard (from pin()) until it is done
// with the object. A thread that replaces such an object hands the old one to its guard
// (defer / defer_delete) instead of freeing it. The rule kept: a deferred action never runs while
// a thread that was pinned when the action was deferred is still pinned.
//
// Guards belong to the thread that pinned them: never move one to another thread or keep one
// across a suspension point. Pins nest. Threads the engine did not create may pin freely; a
// thread's registration is dropped when it exits.
//
// Expired actions run on a thread that holds no pin: at the outermost unpin of a thread whose
// guard sealed a bag (defer filling it, flush) or that pinned often enough, or in collect().
// An action may pin, defer and unpin again; it never starts a collection of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace dravo::epoch {

// One deferred action: a plain function and its argument.
struct Deferred {
  void (*call)(void*) = nullptr;
  void* arg = nullptr;
  void run() noexcept { call(arg); }
};

class Guard {
 public:
  Guard(Guard&& other) noexcept : pinned_(std::exchange(other.pinned_, false)) {}
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  // A guard without a participant: deferred actions run at once. Only for objects that no other
  // thread can reach (start-up, teardown, tests).
  static Guard unprotected() noexcept { return Guard(false); }
  bool is_protected() const noexcept { return pinned_; }

  // Runs f() once no thread pinned now is still pinned. f must own what it touches.
  template <class F>
  void defer(F&& f) {
    using Fn = std::decay_t<F>;
    auto* box = new Fn(std::forward<F>(f));
    defer_raw(Deferred{[](void* p) noexcept {
                         auto* fn = static_cast<Fn*>(p);
                         (*fn)();
                         delete fn;
                       },
                       box});
  }

  template <class T>
  void defer_delete(T* object) {
    defer_raw(Deferred{[](void* p) noexcept { delete static_cast<T*>(p); }, object});
  }

  void defer_raw(Deferred d);

  // Pushes this thread's deferred actions out for collection now, so they do not wait for the
  // thread to pin again; what has expired runs once this thread has unpinned.
  void flush();

 private:
  friend Guard pin();
  explicit Guard(bool pinned) noexcept : pinned_(pinned) {}
  bool pinned_;
};

// Pins the calling thread in the current epoch.
[[nodiscard]] Guard pin();

// Whether the calling thread holds at least one pinned guard.
bool is_pinned() noexcept;

// Pushes this thread's actions out, tries to advance the epoch and runs every action that has
// expired; returns how many ran. On a pinned thread nothing runs before its outermost unpin (0).
// Teardown calls it to drain what the released database left; tests call it too.
std::size_t collect();

// Actions deferred but not yet run, over all threads (tests and diagnostics).
std::size_t pending() noexcept;

}  // namespace dravo::epoch
