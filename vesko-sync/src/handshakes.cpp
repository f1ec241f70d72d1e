// The handshake part of the sync client: one peer, or every discovered peer at once.
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <optional>

#include "answer_checks.hpp"
#include "task_channels.hpp"
#include "vesko-sync/sync_client.hpp"

namespace vesko::sync {

asio::awaitable<SyncClient::Greeting> SyncClient::handshake(p2p::PeerId peer) {
  const NetworkConfig& own = handle_->config();
  // A named request: g++ 12 destroys some temporaries inside a co_await expression twice.
  SyncRequest hello{SyncRequest::Handshake{own.network_id, own.node_id, own.node_name}};
  auto answer = co_await handle_->send_request(std::move(peer), std::move(hello));
  if (!answer) co_return sync_fail(std::move(answer.error()));
  co_return detail::judge_handshake(std::move(*answer));
}

asio::awaitable<std::vector<SyncClient::Greeting>> SyncClient::handshake_all(
    const std::vector<p2p::PeerId>& peers) {
  const auto ex = co_await asio::this_coro::executor;
  struct Gather {
    explicit Gather(const asio::any_io_executor& ex, std::size_t n)
        : all_in(ex), left(n), results(n) {}
    detail::Signal all_in;
    std::atomic<std::size_t> left;
    std::vector<std::optional<Greeting>> results;
  };
  auto gather = std::make_shared<Gather>(ex, peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    asio::co_spawn(ex, handshake(peers[i]),
                   [gather, i](std::exception_ptr failure, Greeting outcome) {
                     // handshake() lets nothing escape; an exception here is an internal fault all
                     // the same.
                     if (failure) std::rethrow_exception(failure);
                     gather->results[i].emplace(std::move(outcome));
                     if (gather->left.fetch_sub(1, std::memory_order_acq_rel) == 1)
                       gather->all_in.notify();
                   });
  }
  while (gather->left.load(std::memory_order_acquire) != 0) co_await gather->all_in.wait();
  std::vector<Greeting> out;
  out.reserve(peers.size());
  for (auto& r : gather->results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace vesko::sync
