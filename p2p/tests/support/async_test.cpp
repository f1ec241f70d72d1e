/*
 * Drives a coroutine on an io_context until it finishes or a wall-clock limit passes, and offers a
 * timer-based sleep to such coroutines.
 */
#include "async_test.hpp"

#include <gtest/gtest.h>

namespace p2p::test {

void run_bounded(asio::io_context& io, std::chrono::milliseconds limit,
                 std::function<asio::awaitable<void>()> body) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  // Short slices let the deadline be checked again even while handlers keep the context busy.
  while (!done && std::chrono::steady_clock::now() < until)
    io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(done) << "test body did not finish in time";
  // An exception from the body surfaces in the calling test.
  if (error) std::rethrow_exception(error);
  // Let teardown work (closing sockets, timers) run briefly.
  io.run_for(std::chrono::milliseconds(50));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace p2p::test
