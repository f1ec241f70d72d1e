// The channels between the network task and the command code, which run on different threads and
// executors. Nothing here races two waits against each other: a receiver polls with try_receive
// and sleeps on one Signal that every producer raises, so an item is either in a queue or in the
// hands of the one who took it, never lost to a cancelled wait.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace vesko::sync::detail {

// An executor that keeps its context from running out of work while it exists. A channel made
// on a waiter's context must be destroyed there, and that context must not go while another
// thread can still touch the channel: the other thread holds one of these, and hands the
// channel back to be released on the waiter's context.
using TrackedExecutor = decltype(asio::prefer(std::declval<asio::any_io_executor>(),
                                              asio::execution::outstanding_work.tracked));

inline TrackedExecutor tracked(const asio::any_io_executor& ex) {
  return asio::prefer(ex, asio::execution::outstanding_work.tracked);
}

template <class Shared>
void release_on(const TrackedExecutor& home, Shared&& shared) {
  asio::post(home, [s = std::forward<Shared>(shared)]() mutable { s.reset(); });
}

// A wake-up for one waiting coroutine: notify() from any thread; wakes that come while nobody
// waits are kept (one at most), so a waiter re-checks its condition after every wait.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : channel_(ex, 1) {}
  void notify() { channel_.try_send(std::error_code{}, true); }
  asio::awaitable<void> wait() {
    (void)co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  }

 private:
  // The bool is only there because this asio cannot buffer a bare error-code message.
  asio::experimental::concurrent_channel<void(std::error_code, bool)> channel_;
};

// One value, once, from any thread to one waiting coroutine. A sender dropped without sending
// tells the waiter that nothing will come.
template <class T>
class OneShot {
  struct State {
    explicit State(const asio::any_io_executor& ex) : channel(ex, 1) {}
    asio::experimental::concurrent_channel<void(std::error_code, std::optional<T>)> channel;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s)
        : home_(tracked(s->channel.get_executor())), state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        drop();
        home_ = std::move(o.home_);
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Sender() { drop(); }
    // A waiter that is gone does not mind.
    void send(T value) {
      if (!state_) return;
      state_->channel.try_send(std::error_code{}, std::optional<T>(std::move(value)));
      release();
    }

   private:
    void drop() {
      if (!state_) return;
      state_->channel.close();
      release();
    }
    void release() {
      release_on(*home_, std::move(state_));
      state_.reset();
      home_.reset();
    }
    std::optional<TrackedExecutor> home_;  // the waiter's context, kept running until released
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    // The value, or nothing when the sender went without one.
    asio::awaitable<std::optional<T>> wait() {
      auto [ec, value] =
          co_await state_->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      co_return std::move(value);
    }

   private:
    std::shared_ptr<State> state_;
  };

  // The receiver waits on `ex` (the caller's executor).
  static std::pair<Sender, Receiver> make(const asio::any_io_executor& ex) {
    auto s = std::make_shared<State>(ex);
    return {Sender(s), Receiver(s)};
  }
};

// A bounded queue from any number of producers, on any threads, to one consumer. Producers wait
// for a free slot; closing wakes every waiting producer (their items are handed back refused)
// and drops what is queued, so nothing inside is left waiting for an answer that cannot come.
template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}

  // Raised on every item put and when the channel closes or its producers go. Set it before the
  // first producer runs; it is called with the channel's lock not held.
  void set_consumer_signal(std::function<void()> signal) {
    std::lock_guard lock(mu_);
    consumer_signal_ = std::move(signal);
  }

  enum class Put { ok, full, closed };

  Put try_send(T& item) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Put::closed;
      if (items_.size() >= capacity_) return Put::full;
      items_.push_back(std::move(item));
      wake = consumer_signal_;
    }
    if (wake) wake();
    return Put::ok;
  }

  // Waits for a free slot on the caller's executor. Gives the item back when the channel closed
  // before it could be put.
  asio::awaitable<std::optional<T>> send(T item) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Signal> slot;
      {
        std::lock_guard lock(mu_);
        if (!closed_ && items_.size() >= capacity_) {
          slot = std::make_shared<Signal>(ex);
          slot_waiters_.push_back({slot, tracked(ex)});
        }
      }
      if (!slot) {
        const Put put = try_send(item);
        if (put == Put::ok) co_return std::nullopt;
        if (put == Put::closed) co_return std::optional<T>(std::move(item));
        continue;  // another producer took the slot in between
      }
      co_await slot->wait();
    }
  }

  std::optional<T> try_receive() {
    std::optional<T> out;
    std::deque<SlotWaiter> waiters;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      waiters.swap(slot_waiters_);
    }
    // All of them: one that is no longer waiting must not keep the slot from the others.
    wake(waiters);
    return out;
  }

  // No more items are taken; queued ones are dropped here, on the caller's thread.
  void close() {
    std::deque<T> dropped;
    std::deque<SlotWaiter> waiters;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(items_);
      waiters.swap(slot_waiters_);
      consumer_signal_ = nullptr;
    }
    wake(waiters);
  }

  // The producing side is gone for good: what is queued stays for the consumer.
  void producers_gone() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      producers_gone_ = true;
      wake = consumer_signal_;
    }
    if (wake) wake();
  }

  // Nothing queued and nothing more can come.
  bool finished() const {
    std::lock_guard lock(mu_);
    return items_.empty() && (producers_gone_ || closed_);
  }

 private:
  struct SlotWaiter {
    std::shared_ptr<Signal> signal;
    TrackedExecutor home;  // the producer's context
  };
  static void wake(std::deque<SlotWaiter>& waiters) {
    for (auto& w : waiters) {
      w.signal->notify();
      release_on(w.home, std::move(w.signal));
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards the members below it
  std::deque<T> items_;
  std::deque<SlotWaiter> slot_waiters_;
  std::function<void()> consumer_signal_;
  bool closed_ = false;
  bool producers_gone_ = false;
};

}  // namespace vesko::sync::detail
