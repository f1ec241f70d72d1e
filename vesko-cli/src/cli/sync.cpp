// `vesko sync`: pull from every node of this network found on the LAN what the local store
// lacks, one peer after another, while the network task serves them from the same store.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/printable.hpp"
#include "cli/commands.hpp"
#include "cli/node.hpp"
#include "cli/output.hpp"
#include "cli/peer_display.hpp"
#include "cli/runtime.hpp"
#include "logging/log.hpp"
#include "vesko-core/config.hpp"
#include "vesko-core/store.hpp"
#include "vesko-sync/network.hpp"
#include "vesko-sync/sync_client.hpp"

namespace vesko::cli {
namespace {

// A node pulling from this one asks again within a few seconds of each answer, and a node that
// accepted this one's handshake asks first within its discovery wait (3 s) of that.
constexpr std::chrono::seconds kServeQuiet{5};
// However long other nodes go on pulling, a finished sync ends after this.
constexpr std::chrono::seconds kServeAfterSyncLimit{600};

// Nodes that started `sync` together pull from each other: one that is done with its own peers
// keeps answering while another node is still pulling from it, so both end with everything.
asio::awaitable<void> serve_while_pulled(sync::SyncClient& client) {
  const auto limit = std::chrono::steady_clock::now() + kServeAfterSyncLimit;
  const auto busy = [&] { return client.handle().serving_activity().busy_within(kServeQuiet); };
  if (!busy()) co_return;
  LOG_INFO("vesko_sync::sync", "Still serving other nodes (at most {} s more)",
           kServeAfterSyncLimit.count());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (busy() && std::chrono::steady_clock::now() < limit) {
    timer.expires_after(std::chrono::milliseconds(250));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> sync_with_peers(sync::SyncClient& client) {
  co_await discovery_wait();
  const auto peers = co_await client.handle().get_peers();
  if (peers.empty()) {
    print_out("No peers found. Make sure other nodes are running.\n");
    co_await serve_while_pulled(client);
    co_await client.shutdown();
    co_return;
  }
  outf("Found {} peer(s)\n", peers.size());
  std::vector<p2p::PeerId> ids;
  for (const auto& peer : peers) ids.push_back(peer.peer_id);
  // All at once: a peer that never answers costs one deadline for all of them, not one each.
  auto greetings = co_await client.handshake_all(ids);
  std::uint64_t files = 0, chunks = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const auto& peer = peers[i];
    outf("\nSyncing from {}...\n", peer_display_name(peer));
    auto stats = co_await client.pull_from(peer.peer_id, std::move(greetings[i]));
    if (!stats) {
      // Rejection reasons and error messages are the peer's own words.
      outf("  Sync failed: {}\n", base::printable_text(stats.error().display()));
      continue;
    }
    outf("  Files synced: {}\n  Chunks received: {}\n", stats->files_synced,
         stats->chunks_received);
    if (stats->chunks_failed != 0) outf("  Chunks failed: {}\n", stats->chunks_failed);
    files += stats->files_synced;
    chunks += stats->chunks_received;
  }
  outf("\nSync complete!\n  Total files synced: {}\n  Total chunks received: {}\n", files, chunks);
  co_await serve_while_pulled(client);
  co_await client.shutdown();
}

}  // namespace

CommandResult run_sync(Node& node, const Args&) {
  const core::Config& config = node.config();
  // The key is not used: unlocking proves the password before anything is opened.
  if (auto unlocked = node.unlock(); !unlocked) return unlocked;
  if (auto opened = node.open_store(); !opened) return opened;
  print_out("Starting sync...\nDiscovering peers...\n");

  Runtime& rt = node.runtime();
  sync::NetworkConfig net{config.network_id, config.node_id, config.node_name};
  sync::NetworkOptions options;
  options.beside = rt.io_context().get_executor();
  auto handle = sync::spawn_network(rt.network_context().get_executor(), net, node.store(),
                                    std::move(options));
  if (!handle)
    return tl::unexpected(CommandError{handle.error().display(), handle.error().causes()});
  sync::SyncClient client(std::move(*handle), node.store());
  rt.block_on(sync_with_peers(client));
  return {};
}

}  // namespace vesko::cli
