// During `sync` one store is used from two sides at once: the network task answers other nodes
// from it on the runtime's threads while the sync client writes the pulled chunk files and
// entries into it. Both nodes here do both at the same time.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <thread>

#include "support/netns.hpp"
#include "support/store_fill.hpp"
#include "support/task_runtime.hpp"
#include "support/temp_store.hpp"
#include "vesko-core/chunk.hpp"
#include "vesko-sync/network.hpp"
#include "vesko-sync/sync_client.hpp"

namespace vesko::sync {
namespace {

using namespace std::chrono_literals;

VESKO_NAMESPACE_SUITE(StoreSharing, StoreSharingInside, 300)

SyncRequest handshake() { return {SyncRequest::Handshake{"net-1", "x", "x"}}; }

TEST(StoreSharingInside, TaskServesWhileTheClientWrites) {
  if (!testing::inside_namespace()) GTEST_SKIP() << "runs inside a network namespace";
  testing::TempStore a_home, b_home;
  testing::add_file(a_home.store(), "a/start.txt", 2);
  testing::TaskRuntime rt;
  SyncClient a(*spawn_network(rt.executor(), {"net-1", "a-id", "a"}, a_home.store()),
               a_home.store());
  auto b = *spawn_network(rt.executor(), {"net-1", "b-id", "b"}, b_home.store());
  constexpr int kRounds = 6;

  std::optional<p2p::PeerId> a_id, b_id;
  testing::run_bounded(20s, [&]() -> asio::awaitable<void> {
    auto seen = co_await testing::wait_for_peers(a.handle(), 10s,
                                                 [](const auto& p) { return p.size() == 1; });
    CO_ASSERT_EQ(seen.size(), 1u);
    b_id = seen[0].peer_id;
    seen = co_await testing::wait_for_peers(*b, 10s, [](const auto& p) { return p.size() == 1; });
    CO_ASSERT_EQ(seen.size(), 1u);
    a_id = seen[0].peer_id;
  });
  ASSERT_TRUE(a_id && b_id);

  // B keeps reading A's index and chunks through A's task while A's client writes.
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::thread reader([&] {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          SyncRequest req1 = handshake();
          (void)co_await b->send_request(*a_id, std::move(req1));
          for (int i = 0; i < 2000 && !stop; ++i) {
            SyncRequest req2 = SyncRequest{SyncRequest::GetIndex{}};
            auto index = co_await b->send_request(*a_id, std::move(req2));
            if (!index || !index->get<SyncResponse::Index>()) continue;
            SyncRequest::GetChunks ask;
            for (const auto& e : index->get<SyncResponse::Index>()->entries)
              for (const auto& c : e.chunks) ask.hashes.push_back(c.hash);
            SyncRequest req3 = SyncRequest{std::move(ask)};
            auto chunks = co_await b->send_request(*a_id, std::move(req3));
            if (chunks && chunks->get<SyncResponse::Chunks>()) ++served;
          }
        },
        asio::detached);
    io.run_for(120s);
  });

  std::uint64_t files = 0;
  testing::run_bounded(120s, [&]() -> asio::awaitable<void> {
    for (int round = 0; round < kRounds; ++round) {
      // B's store grows from this thread while B's task serves it. The first round's chunks are
      // full-size, so their answer is large enough to be read on several cores.
      testing::add_file(b_home.store(), "b/file-" + std::to_string(round), 3,
                        round == 0 ? core::CHUNK_SIZE + core::CHUNK_OVERHEAD : 1000);
      auto stats = co_await a.sync_with_peer(*b_id);
      EXPECT_TRUE(stats) << stats.error().display();
      if (stats) files += stats->files_synced;
    }
  });
  stop = true;
  reader.join();
  EXPECT_EQ(files, std::uint64_t(kRounds));
  EXPECT_GT(served.load(), 0);
  auto listed = a_home.store().list_files();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), std::size_t(kRounds + 1));
  testing::run_bounded(5s, [&]() -> asio::awaitable<void> {
    co_await a.shutdown();
    co_await b->shutdown_network();
  });
}

}  // namespace
}  // namespace vesko::sync
