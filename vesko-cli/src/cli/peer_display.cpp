#include "cli/peer_display.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vesko-sync/peer_text.hpp"

namespace vesko::cli {

asio::awaitable<void> discovery_wait() {
  asio::steady_timer timer(co_await asio::this_coro::executor, DISCOVERY_WAIT);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string peer_display_name(const sync::PeerInfo& peer) {
  return peer.node_name ? sync::printable_peer_text(*peer.node_name) : std::string("unknown");
}

}  // namespace vesko::cli
