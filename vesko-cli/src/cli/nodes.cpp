// `vesko nodes`: the nodes found on the LAN during the discovery wait, in a box. The network task
// runs without a store: it answers handshakes but serves no index and no chunks.
#include <string>
#include <vector>

#include "cli/box.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/password.hpp"
#include "cli/peer_display.hpp"
#include "cli/runtime.hpp"
#include "vesko-core/config.hpp"
#include "vesko-sync/network.hpp"

namespace vesko::cli {
namespace {

asio::awaitable<std::vector<sync::PeerInfo>> discover(sync::NetworkHandle& handle) {
  co_await discovery_wait();
  auto peers = co_await handle.get_peers();
  co_await handle.shutdown_network();
  co_return peers;
}

std::string nodes_box(const std::vector<sync::PeerInfo>& peers) {
  std::string out = "\n";
  const auto row = [&](const std::string& r) { out += r + "\n"; };
  row(box_top());
  row(box_text_row("  DISCOVERED NODES"));
  row(box_separator());
  for (const auto& peer : peers) {
    row(box_marked_row(peer.authenticated ? "\u25CF" : "\u25CB", truncate_text(peer_display_name(peer), BOX_NODE_WIDTH)));
  }
  row(box_separator());
  row(box_text_row("  " + std::to_string(peers.size()) + " node(s) found"));
  row(box_bottom());
  out += "\n\u25CF = authenticated, \u25CB = discovered (not yet authenticated)\n";
  return out;
}

constexpr const char* kNoNodes =
    "\nNo other nodes found on LAN.\n\nMake sure other nodes are:\n  - Running 'vesko-node' or 'vesko sync'\n"
    "  - On the same network\n  - Using the same network_id\n";

}  // namespace

CommandResult run_nodes(Runtime& rt) {
  auto config = core::Config::load();
  if (!config) {
    print_out("Not initialized. Run 'vesko init' first.\n");
    return {};
  }
  if (auto key = unlock_master_key(); !key) return tl::unexpected(std::move(key.error()));
  print_out("Discovering peers...\n");
  sync::NetworkConfig net{config->network_id, config->node_id, config->node_name};
  auto handle = sync::spawn_network(rt.io_context().get_executor(), std::move(net), std::nullopt);
  if (!handle) return tl::unexpected(CommandError{handle.error().display(), handle.error().causes()});
  const auto peers = rt.block_on(discover(**handle));
  print_out(peers.empty() ? std::string(kNoNodes) : nodes_box(peers));
  return {};
}

}  // namespace vesko::cli
