// A wake-up signal for coroutines on one executor: wait() suspends until notify() is called
// (or returns at once when a notify came while nobody waited). Waiters re-check their
// condition in a loop, so spurious wake-ups are harmless. Both are called on that executor.
//
// A notify hands each waiter to its own executor directly, so a wake-up from within the waiter's
// strand is queued there instead of waking an idle thread of the pool; a timer's cancellation
// went through the pool's scheduler every time, and those wake-ups were a third of a sync's CPU.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

namespace p2p::detail {

// When its context shuts down, an asio 1.22 channel drops its waiting receivers but still takes
// itself for awaited, and a send would then follow a dangling pointer. This service is made
// after the channels' own, so it is shut down first and tells every Notify to stop sending.
class NotifyShutdown final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit NotifyShutdown(asio::execution_context& context) : service(context) {}
  bool stopped() const { return stopped_; }

 private:
  void shutdown() override { stopped_ = true; }
  bool stopped_ = false;
};

class Notify {
 public:
  explicit Notify(const asio::any_io_executor& ex)
      : waiters_(ex, 0),
        shutdown_(asio::use_service<NotifyShutdown>(asio::query(ex, asio::execution::context))) {}
  asio::awaitable<void> wait() {
    if (pending_) {
      pending_ = false;
      co_return;
    }
    std::error_code ec;
    (void)co_await waiters_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    pending_ = false;
  }
  // Wakes every coroutine waiting now.
  void notify() {
    pending_ = true;
    if (shutdown_.stopped()) return;
    while (waiters_.try_send(std::error_code{}, true)) {
    }
  }

 private:
  // Unbuffered: a send succeeds only by handing over to a waiting receiver.
  asio::experimental::channel<void(std::error_code, bool)> waiters_;
  const NotifyShutdown& shutdown_;
  bool pending_ = false;
};

}  // namespace p2p::detail
