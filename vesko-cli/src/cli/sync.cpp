// `vesko sync`: pull from every node of this network found on the LAN what the local store
// lacks, one peer after another, while the network task serves them from the same store.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>

#include "cli/commands.hpp"
#include "cli/node_config.hpp"
#include "cli/output.hpp"
#include "cli/peer_display.hpp"
#include "cli/runtime.hpp"
#include "vesko-core/config.hpp"
#include "vesko-core/store.hpp"
#include "vesko-sync/network.hpp"
#include "vesko-sync/peer_text.hpp"
#include "vesko-sync/sync_client.hpp"

namespace vesko::cli {
namespace {

asio::awaitable<void> sync_with_peers(sync::SyncClient& client) {
  co_await discovery_wait();
  const auto peers = co_await client.handle().get_peers();
  if (peers.empty()) {
    print_out("No peers found. Make sure other nodes are running.\n");
    co_await client.shutdown();
    co_return;
  }
  outf("Found {} peer(s)\n", peers.size());
  std::uint64_t files = 0, chunks = 0;
  for (const auto& peer : peers) {
    outf("\nSyncing from {}...\n", peer_display_name(peer));
    auto stats = co_await client.sync_with_peer(peer.peer_id);
    if (!stats) {
      // Rejection reasons and error messages are the peer's own words.
      outf("  Sync failed: {}\n", sync::printable_peer_text(stats.error().display()));
      continue;
    }
    outf("  Files synced: {}\n  Chunks received: {}\n", stats->files_synced, stats->chunks_received);
    if (stats->chunks_failed != 0) outf("  Chunks failed: {}\n", stats->chunks_failed);
    files += stats->files_synced;
    chunks += stats->chunks_received;
  }
  co_await client.shutdown();
  outf("\nSync complete!\n  Total files synced: {}\n  Total chunks received: {}\n", files, chunks);
}

}  // namespace

CommandResult run_sync(Runtime& rt) {
  auto loaded = load_config_and_unlock();
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  if (!*loaded) return {};
  const core::Config& config = **loaded;
  auto store = core::Store::open();
  if (!store) return tl::unexpected(from_core_error(store.error()));
  print_out("Starting sync...\nDiscovering peers...\n");

  sync::NetworkConfig net{config.network_id, config.node_id, config.node_name};
  auto handle = sync::spawn_network(rt.io_context().get_executor(), net, *store);
  if (!handle) return tl::unexpected(CommandError{handle.error().display(), handle.error().causes()});
  sync::SyncClient client(std::move(*handle), std::move(*store));
  rt.block_on(sync_with_peers(client));
  return {};
}

}  // namespace vesko::cli
