/*
 * Runs coroutines for tests in two places: TaskRuntime's worker threads carry background tasks,
 * and run_bounded drives the test body on the calling thread with a context of its own. The
 * waiting helpers suspend on timers instead of blocking either of them.
 */
#include "support/task_runtime.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vesko::sync::testing {

TaskRuntime::TaskRuntime(std::size_t workers) : io_(std::make_unique<asio::io_context>()) {
  // Without this guard, run() would return at once in workers that start before there is any work.
  guard_.emplace(io_->get_executor());
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([io = io_.get()] { io->run(); });
}

void TaskRuntime::stop() {
  if (!io_) return;
  guard_.reset();
  // Ends run() even with tasks pending. The threads hold a raw pointer to the context, so they are
  // joined before it is destroyed.
  io_->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  io_.reset();
}

bool run_bounded(std::chrono::milliseconds limit, std::function<asio::awaitable<void>()> body) {
  asio::io_context local;
  bool done = false;
  asio::co_spawn(local, body(), [&](std::exception_ptr e) {
    // A body that throws still counts as ended: it records a failure, but the result can be true.
    done = true;
    if (e) ADD_FAILURE() << "the test body threw";
  });
  // Runs until nothing is left to do: a reply completed on a task's thread holds work on this
  // context until that thread is done with it, so the context must not go before.
  local.run_for(limit);
  if (!done) ADD_FAILURE() << "the test body did not finish within " << limit.count() << " ms";
  if (!local.stopped()) ADD_FAILURE() << "the test body left work behind";
  return done && local.stopped();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<std::vector<PeerInfo>> wait_for_peers(
    NetworkHandle& handle, std::chrono::milliseconds limit,
    std::function<bool(const std::vector<PeerInfo>&)> pred) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto peers = co_await handle.get_peers();
    // The predicate comes before the clock, so the table is read and tested at least once even
    // with a limit of zero.
    if (pred(peers) || std::chrono::steady_clock::now() >= until) co_return peers;
    co_await sleep_for(std::chrono::milliseconds(50));
  }
}

// The result points into peers, so it lasts only as long as that vector stays unchanged.
const PeerInfo* find_peer(const std::vector<PeerInfo>& peers, const p2p::PeerId& id) {
  for (const auto& p : peers)
    if (p.peer_id == id) return &p;
  return nullptr;
}

}  // namespace vesko::sync::testing
