// `vesko nodes`: the nodes found on the LAN during the discovery wait, in a box. The network task
// runs without a store: it answers handshakes but serves no index and no chunks.
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/node.hpp"
#include "cli/output.hpp"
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

}  // namespace

CommandResult run_nodes(Node& node, const Args&) {
  const core::Config& config = node.config();
  // The key is not used: unlocking proves the password before the node shows itself.
  if (auto unlocked = node.unlock(); !unlocked) return unlocked;
  print_out("Discovering peers...\n");
  Runtime& rt = node.runtime();
  sync::NetworkConfig net{config.network_id, config.node_id, config.node_name};
  sync::NetworkOptions options;
  options.beside = rt.io_context().get_executor();
  auto handle = sync::spawn_network(rt.network_context().get_executor(), std::move(net),
                                    std::nullopt, std::move(options));
  if (!handle)
    return tl::unexpected(CommandError{handle.error().display(), handle.error().causes()});
  const auto peers = rt.block_on(discover(**handle));
  print_out(nodes_report(peers));
  return {};
}

}  // namespace vesko::cli
