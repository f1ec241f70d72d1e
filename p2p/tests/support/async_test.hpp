// Runs coroutine test bodies on an io_context with a hard bound on wall time.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include "p2p/swarm.hpp"

namespace p2p::test {

// Runs `body` to its end, or fails the test after `limit`.
void run_bounded(asio::io_context& io, std::chrono::milliseconds limit,
                 std::function<asio::awaitable<void>()> body);

asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// Takes events from `swarm` until one of type E satisfies `pred` or `limit` passes. Other
// events are handed to `other` when given, else dropped.
template <class E>
asio::awaitable<std::optional<E>> wait_event(Swarm& swarm, std::chrono::milliseconds limit,
                                             std::function<bool(const E&)> pred = nullptr,
                                             std::function<void(SwarmEvent&)> other = nullptr) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto ev = swarm.poll_event();
    if (!ev) {
      co_await sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (auto* e = std::get_if<E>(&*ev); e && (!pred || pred(*e))) co_return std::move(*e);
    if (other) other(*ev);
  }
  co_return std::nullopt;
}

}  // namespace p2p::test
