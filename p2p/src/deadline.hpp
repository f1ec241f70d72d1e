// Closes a channel when a deadline passes unless disarmed first. Lives on the executor it is
// given; the expiry callback runs there.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace p2p {

class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds after,
           std::function<void()> on_expiry)
      : state_(std::make_shared<State>(ex)) {
    state_->timer.expires_after(after);
    state_->on_expiry = std::move(on_expiry);
    state_->timer.async_wait([s = state_](std::error_code ec) {
      if (!ec && s->armed) {
        s->fired = true;
        s->on_expiry();
      }
    });
  }
  ~Deadline() { disarm(); }
  void disarm() {
    state_->armed = false;
    state_->timer.cancel();
  }
  bool fired() const { return state_->fired; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::function<void()> on_expiry;
    bool armed = true, fired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace p2p
