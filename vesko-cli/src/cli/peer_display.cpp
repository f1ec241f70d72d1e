/*
 * Provides the discovery wait and the text that shows its result. nodes_report picks the fixed
 * hints for an empty list, otherwise nodes_box, which draws one marked row per peer between a
 * heading and a count, with a legend for the marks below the box.
 */
#include "cli/peer_display.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/printable.hpp"
#include "cli/box.hpp"

namespace vesko::cli {

asio::awaitable<void> discovery_wait() {
  asio::steady_timer timer(co_await asio::this_coro::executor, DISCOVERY_WAIT);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

std::string nodes_box(const std::vector<sync::PeerInfo>& peers) {
  std::string out = "\n";
  const auto row = [&](const std::string& r) { out += r + "\n"; };
  row(box_top());
  row(box_text_row("  DISCOVERED NODES"));
  row(box_separator());
  for (const auto& peer : peers) {
    // The name is made printable before it is cut, so that BOX_NODE_WIDTH is applied to the text
    // as it will be shown.
    row(box_marked_row(peer.authenticated ? "\u25CF" : "\u25CB",
                       truncate_text(peer_display_name(peer), BOX_NODE_WIDTH)));
  }
  row(box_separator());
  row(box_text_row("  " + std::to_string(peers.size()) + " node(s) found"));
  row(box_bottom());
  out += "\n\u25CF = authenticated, \u25CB = discovered (not yet authenticated)\n";
  return out;
}

constexpr const char* kNoNodes =
    "\nNo other nodes found on LAN.\n\nMake sure other nodes are:\n  - Running 'vesko-node' or "
    "'vesko sync'\n"
    "  - On the same network\n  - Using the same network_id\n";

}  // namespace

std::string peer_display_name(const sync::PeerInfo& peer) {
  // The fallback covers an absent name only; a name that is present but empty stays empty.
  return peer.node_name ? base::printable_text(*peer.node_name) : std::string("unknown");
}

std::string nodes_report(const std::vector<sync::PeerInfo>& peers) {
  return peers.empty() ? std::string(kNoNodes) : nodes_box(peers);
}

}  // namespace vesko::cli
