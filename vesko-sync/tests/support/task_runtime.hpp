// A small stand-in for the program's runtime: worker threads carrying the network tasks, and a
// test thread that runs the command-side coroutine to its end within a bound.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "vesko-sync/network_handle.hpp"

namespace vesko::sync::testing {

class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t workers = 3);
  ~TaskRuntime() { stop(); }

  asio::any_io_executor executor() { return io_->get_executor(); }
  // Stops the workers, joins them and destroys the context with whatever still runs on it.
  void stop();

 private:
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// Runs `body`, and what it spawns, on the calling thread; false (and a test failure) when they
// did not all end within `limit`.
bool run_bounded(std::chrono::milliseconds limit, std::function<asio::awaitable<void>()> body);

asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// Asks for the peer table until `pred` holds or `limit` passes; the last table seen.
asio::awaitable<std::vector<PeerInfo>> wait_for_peers(
    NetworkHandle& handle, std::chrono::milliseconds limit,
    std::function<bool(const std::vector<PeerInfo>&)> pred);

const PeerInfo* find_peer(const std::vector<PeerInfo>& peers, const p2p::PeerId& id);

}  // namespace vesko::sync::testing

// ASSERT_* for coroutine bodies (a plain return is not allowed there): record and end the body.
#define CO_ASSERT_TRUE(cond)                    \
  do {                                          \
    if (!(cond)) {                              \
      ADD_FAILURE() << "expected true: " #cond; \
      co_return;                                \
    }                                           \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_EQ(a, b)        \
  do {                            \
    EXPECT_EQ(a, b);              \
    if (!((a) == (b))) co_return; \
  } while (0)
