// Two network tasks over a link policed to 600 kB/s, with a request deadline short enough that
// the chunks cannot all come in one answer: the batches shrink to what arrives in time and the
// sync completes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/netns.hpp"
#include "support/store_fill.hpp"
#include "support/task_runtime.hpp"
#include "support/temp_store.hpp"
#include "vesko-sync/network.hpp"
#include "vesko-sync/sync_client.hpp"

namespace vesko::sync {
namespace {

using namespace std::chrono_literals;

VESKO_NAMESPACE_SUITE(SlowLink, SlowLinkInside, 180)

// Only inside the test's own namespace: every TCP packet into its loopback past the rate is
// dropped, as a policer on a slow link does.
bool police_loopback(const std::filesystem::path& dir) {
  const auto rules = dir / "police.nft";
  std::ofstream(rules)
      << "table inet slowlink {\n  chain in {\n    type filter hook input priority 0;\n"
         "    iif \"lo\" meta l4proto tcp limit rate over 600 kbytes/second drop\n  }\n}\n";
  return std::system(("/usr/sbin/nft -f " + rules.string()).c_str()) == 0;
}

TEST(SlowLinkInside, ChunksCrossAPolicedLinkInBatchesThatFitTheDeadline) {
  if (!testing::inside_namespace()) GTEST_SKIP() << "runs inside a network namespace";
  if (!std::filesystem::exists("/usr/sbin/nft"))
    GTEST_SKIP() << "nft is not installed (scripts/install-deps.sh)";
  testing::TempStore a_home, b_home;
  ASSERT_TRUE(police_loopback(a_home.home()));
  // About 2.9 MB of answer JSON: five seconds at the policed rate, against a 3 s deadline.
  testing::add_file(b_home.store(), "b/slow.bin", 4, 200'000);
  NetworkOptions options;
  options.request_timeout = 3s;
  testing::TaskRuntime rt;
  SyncClient a(*spawn_network(rt.executor(), {"net-1", "a-id", "a"}, a_home.store(), options),
               a_home.store());
  auto b = *spawn_network(rt.executor(), {"net-1", "b-id", "b"}, b_home.store(), options);

  std::optional<SyncResult<SyncStats>> stats;
  ASSERT_TRUE(testing::run_bounded(120s, [&]() -> asio::awaitable<void> {
    auto seen = co_await testing::wait_for_peers(a.handle(), 10s,
                                                 [](const auto& p) { return p.size() == 1; });
    CO_ASSERT_EQ(seen.size(), 1u);
    stats.emplace(co_await a.sync_with_peer(seen[0].peer_id));
    co_await a.shutdown();
    co_await b->shutdown_network();
  }));
  ASSERT_TRUE(stats);
  ASSERT_TRUE(*stats) << (*stats).error().display();
  EXPECT_EQ(**stats, (SyncStats{1, 4, 0}));
}

}  // namespace
}  // namespace vesko::sync
