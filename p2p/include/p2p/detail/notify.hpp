// A wake-up signal for coroutines on one executor: wait() suspends until notify() is called
// (or returns at once when a notify came while nobody waited). Waiters re-check their
// condition in a loop, so spurious wake-ups are harmless.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace p2p::detail {

class Notify {
 public:
  explicit Notify(const asio::any_io_executor& ex) : timer_(ex) {}
  asio::awaitable<void> wait() {
    if (pending_) {
      pending_ = false;
      co_return;
    }
    timer_.expires_at(asio::steady_timer::time_point::max());
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    pending_ = false;
  }
  void notify() {
    pending_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace p2p::detail
