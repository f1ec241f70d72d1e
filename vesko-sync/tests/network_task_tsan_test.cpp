// The network task as the commands meet it: real swarms discovering each other by mDNS inside a
// private network namespace, serving from real stores.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/log_capture.hpp"
#include "support/mute_peer.hpp"
#include "support/netns.hpp"
#include "support/store_fill.hpp"
#include "support/task_runtime.hpp"
#include "support/temp_store.hpp"
#include "vesko-sync/network.hpp"
#include "vesko-sync/sync_client.hpp"

namespace vesko::sync {
namespace {

using namespace std::chrono_literals;
using testing::find_peer;
using testing::run_bounded;
using testing::TaskRuntime;
using testing::wait_for_peers;

constexpr auto kDiscovery = 10'000ms;

NetworkConfig node(std::string network, std::string id, std::string name) {
  return {std::move(network), std::move(id), std::move(name)};
}

std::unique_ptr<NetworkHandle> start(TaskRuntime& rt, NetworkConfig config,
                                     std::optional<core::Store> store,
                                     NetworkOptions options = {}) {
  auto handle =
      spawn_network(rt.executor(), std::move(config), std::move(store), std::move(options));
  EXPECT_TRUE(handle);
  return std::move(*handle);
}

// The local peer id a task logged at its start, in the order the tasks started.
std::vector<std::string> local_ids(const testing::LogCapture& log) {
  std::vector<std::string> ids;
  for (const auto& m : log.at(logging::Level::Info))
    if (m.starts_with("Local peer ID: ")) ids.push_back(m.substr(15));
  return ids;
}

SyncRequest handshake(std::string network, std::string id = "a-id", std::string name = "a-name") {
  return {SyncRequest::Handshake{std::move(network), std::move(id), std::move(name)}};
}

VESKO_NAMESPACE_SUITE(NetworkTask, NetworkTaskInside, 240)

// One node of each kind the serving side tells apart: a storing node of our network, a node of
// our network without a store (as `nodes` runs it), and a node of another network.
TEST(NetworkTaskInside, ServesPeersByTheirHandshakeAndStore) {
  if (!testing::inside_namespace()) GTEST_SKIP() << "runs inside a network namespace";
  auto log = testing::LogCapture::install("vesko_sync::network");
  testing::TempStore b_home;
  const auto first = testing::add_file(b_home.store(), "docs/one.txt", 2);
  const auto second = testing::add_file(b_home.store(), "docs/two.txt", 1);
  TaskRuntime rt;
  auto a = start(rt, node("net-1", "a-id", "a-name"), std::nullopt);
  auto b = start(rt, node("net-1", "b-id", "b-name"), b_home.store());
  auto c = start(rt, node("net-1", "c-id", "c-name"), std::nullopt);
  auto d = start(rt, node("Net-2", "d-id", "d-name"), std::nullopt);

  run_bounded(60s, [&]() -> asio::awaitable<void> {
    auto peers =
        co_await wait_for_peers(*a, kDiscovery, [](const auto& p) { return p.size() >= 3; });
    CO_ASSERT_EQ(peers.size(), 3u);
    // A handshake marks only a record that exists: b must have found a before a's handshake.
    CO_ASSERT_EQ(
        (co_await wait_for_peers(*b, kDiscovery, [](const auto& p) { return p.size() >= 3; }))
            .size(),
        3u);
    for (const auto& p : peers) {
      EXPECT_FALSE(p.authenticated);
      EXPECT_FALSE(p.node_name);
      CO_ASSERT_EQ(p.addresses.size(), 1u);
    }
    const auto ids = local_ids(*log);
    CO_ASSERT_EQ(ids.size(), 4u);
    // Every task has an identity of its own.
    for (std::size_t i = 0; i < ids.size(); ++i)
      for (std::size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);
    // The start order is the log order only per task; find each by what it answers.
    std::optional<p2p::PeerId> b_id, c_id, d_id;
    for (const auto& p : peers) {
      SyncRequest req1 = handshake("net-1");
      auto ok = co_await a->send_request(p.peer_id, std::move(req1));
      EXPECT_TRUE(ok);
      if (!ok) continue;
      if (const auto* yes = ok->get<SyncResponse::HandshakeOk>()) {
        (yes->node_id == "b-id" ? b_id : c_id) = p.peer_id;
      } else {
        d_id = p.peer_id;
        const auto* no = ok->get<SyncResponse::HandshakeRejected>();
        CO_ASSERT_TRUE(no);
        // The reason never gives away the network id of the node that rejects.
        EXPECT_EQ(no->reason.find("Net-2"), std::string::npos) << no->reason;
        EXPECT_TRUE(no->reason.starts_with("Network ID mismatch")) << no->reason;
      }
    }
    CO_ASSERT_TRUE(b_id && c_id && d_id);

    // A successful handshake fills in the record on both ends; a rejected one on neither.
    peers = co_await a->get_peers();
    CO_ASSERT_TRUE(find_peer(peers, *b_id));
    EXPECT_TRUE(find_peer(peers, *b_id)->authenticated);
    EXPECT_EQ(find_peer(peers, *b_id)->node_name, "b-name");
    EXPECT_FALSE(find_peer(peers, *d_id)->authenticated);
    auto seen_by_b = co_await wait_for_peers(*b, kDiscovery, [](const auto& p) {
      for (const auto& x : p)
        if (x.authenticated) return true;
      return false;
    });
    std::size_t b_authenticated = 0;
    for (const auto& x : seen_by_b)
      if (x.authenticated) {
        ++b_authenticated;
        EXPECT_EQ(x.node_name, "a-name");
        EXPECT_EQ(x.node_id, "a-id");
      }
    EXPECT_EQ(b_authenticated, 1u);

    // Letter case counts.
    SyncRequest req2 = handshake("NET-1");
    auto upper = co_await a->send_request(*b_id, std::move(req2));
    CO_ASSERT_TRUE(upper);
    EXPECT_TRUE(upper->get<SyncResponse::HandshakeRejected>());

    // Index and chunks: only after an accepted handshake, and only from a store.
    SyncRequest get_index{SyncRequest::GetIndex{}};
    auto index = co_await a->send_request(*b_id, get_index);
    CO_ASSERT_TRUE(index && index->get<SyncResponse::Index>());
    EXPECT_EQ(index->get<SyncResponse::Index>()->entries,
              (std::vector<core::FileEntry>{first, second}));
    auto refused = co_await a->send_request(*d_id, get_index);
    CO_ASSERT_TRUE(refused && refused->get<SyncResponse::Error>());
    auto storeless = co_await a->send_request(*c_id, get_index);
    CO_ASSERT_TRUE(storeless && storeless->get<SyncResponse::Error>());
    EXPECT_EQ(storeless->get<SyncResponse::Error>()->message, "Store not available");

    core::ChunkHash absent{};
    absent[0] = 7;
    SyncRequest three{
        SyncRequest::GetChunks{{first.chunks[0].hash, absent, second.chunks[0].hash}}};
    auto chunks = co_await a->send_request(*b_id, three);
    CO_ASSERT_TRUE(chunks && chunks->get<SyncResponse::Chunks>());
    const auto& got = chunks->get<SyncResponse::Chunks>()->chunks;
    CO_ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].hash, first.chunks[0].hash);
    EXPECT_EQ(got[1].hash, second.chunks[0].hash);
    SyncRequest none{SyncRequest::GetChunks{}};
    auto empty = co_await a->send_request(*b_id, none);
    CO_ASSERT_TRUE(empty && empty->get<SyncResponse::Chunks>());
    EXPECT_TRUE(empty->get<SyncResponse::Chunks>()->chunks.empty());

    for (auto* h : {a.get(), b.get(), c.get(), d.get()}) co_await h->shutdown_network();
  });
  // Our own network id never reaches the log, not even inside a logged handshake.
  for (const auto& line : log->lines())
    EXPECT_EQ(line.message.find("net-1"), std::string::npos) << line.message;
}

// A record lapses with the announcement that made it; its peer's id no longer gets answers.
TEST(NetworkTaskInside, ExpiryRemovesTheRecord) {
  if (!testing::inside_namespace()) GTEST_SKIP() << "runs inside a network namespace";
  TaskRuntime rt;
  auto a = start(rt, node("net-1", "a-id", "a-name"), std::nullopt);
  NetworkOptions brief;
  brief.mdns.ttl = 1s;
  auto b = start(rt, node("net-1", "b-id", "b-name"), std::nullopt, brief);
  run_bounded(40s, [&]() -> asio::awaitable<void> {
    auto peers =
        co_await wait_for_peers(*a, kDiscovery, [](const auto& p) { return p.size() == 1; });
    CO_ASSERT_EQ(peers.size(), 1u);
    SyncRequest req3 = handshake("net-1");
    auto ok = co_await a->send_request(peers[0].peer_id, std::move(req3));
    CO_ASSERT_TRUE(ok && ok->get<SyncResponse::HandshakeOk>());
    EXPECT_TRUE((co_await a->get_peers())[0].authenticated);
    co_await b->shutdown_network();
    peers = co_await wait_for_peers(*a, 10s, [](const auto& p) { return p.empty(); });
    EXPECT_TRUE(peers.empty());
    co_await a->shutdown_network();
  });
}

// Many requests in flight both ways while each task also takes the other's requests: every
// caller gets its answer, and the event channel nobody reads (it fills at once) stops nothing.
TEST(NetworkTaskInside, EveryAnswerReachesItsCallerUnderLoad) {
  if (!testing::inside_namespace()) GTEST_SKIP() << "runs inside a network namespace";
  TaskRuntime rt(4);
  auto a = start(rt, node("net-1", "a-id", "a-name"), std::nullopt);
  auto b = start(rt, node("net-1", "b-id", "b-name"), std::nullopt);
  constexpr int kCallers = 8, kEach = 40;
  std::atomic<int> answered{0};
  run_bounded(90s, [&]() -> asio::awaitable<void> {
    auto a_sees =
        co_await wait_for_peers(*a, kDiscovery, [](const auto& p) { return p.size() == 1; });
    auto b_sees =
        co_await wait_for_peers(*b, kDiscovery, [](const auto& p) { return p.size() == 1; });
    CO_ASSERT_EQ(a_sees.size(), 1u);
    CO_ASSERT_EQ(b_sees.size(), 1u);
    auto ex = co_await asio::this_coro::executor;
    int finished = 0;
    for (int k = 0; k < kCallers; ++k) {
      NetworkHandle* from = k % 2 ? a.get() : b.get();
      const p2p::PeerId to = k % 2 ? a_sees[0].peer_id : b_sees[0].peer_id;
      asio::co_spawn(
          ex,
          [&, from, to]() -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
              SyncRequest req4 = handshake("net-1");
              auto r = co_await from->send_request(to, std::move(req4));
              if (r && r->get<SyncResponse::HandshakeOk>()) ++answered;
            }
            ++finished;
          },
          asio::detached);
    }
    while (finished < kCallers) co_await testing::sleep_for(10ms);
    co_await a->shutdown_network();
    co_await b->shutdown_network();
  });
  EXPECT_EQ(answered.load(), kCallers * kEach);
}

// A peer that goes silent after the handshake costs one request timeout; the next peer syncs.
TEST(NetworkTaskInside, SilentPeerCostsOneRequestTimeout) {
  if (!testing::inside_namespace()) GTEST_SKIP() << "runs inside a network namespace";
  testing::TempStore mine, theirs;
  const auto entry = testing::add_file(theirs.store(), "photo.jpg", 3);
  TaskRuntime rt;
  testing::MutePeer mute(rt.executor());
  NetworkOptions quick;
  quick.request_timeout = 1500ms;
  auto b = start(rt, node("net-1", "b-id", "b-name"), theirs.store());
  SyncClient client(start(rt, node("net-1", "a-id", "a-name"), mine.store(), quick), mine.store());
  run_bounded(60s, [&]() -> asio::awaitable<void> {
    auto peers = co_await wait_for_peers(client.handle(), kDiscovery,
                                         [](const auto& p) { return p.size() == 2; });
    CO_ASSERT_EQ(peers.size(), 2u);
    const auto t0 = std::chrono::steady_clock::now();
    auto stalled = co_await client.sync_with_peer(mute.id());
    const auto spent = std::chrono::steady_clock::now() - t0;
    CO_ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().display(), "Connection failed: Timeout");
    EXPECT_LT(spent, 5s);
    const p2p::PeerId other = peers[0].peer_id == mute.id() ? peers[1].peer_id : peers[0].peer_id;
    auto synced = co_await client.sync_with_peer(other);
    if (!synced) ADD_FAILURE() << synced.error().display();
    CO_ASSERT_TRUE(synced);
    EXPECT_EQ(synced->files_synced, 1u);
    EXPECT_EQ(synced->chunks_received, 3u);
    co_await client.shutdown();
    co_await b->shutdown_network();
  });
  auto local = mine.store().list_files();
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, std::vector<core::FileEntry>{entry});
}

// A request whose answer has not come when the task stops ends as a timeout, not a hang.
TEST(NetworkTaskInside, PendingRequestEndsWhenTheTaskStops) {
  if (!testing::inside_namespace()) GTEST_SKIP() << "runs inside a network namespace";
  TaskRuntime rt;
  testing::MutePeer mute(rt.executor());
  auto a = start(rt, node("net-1", "a-id", "a-name"), std::nullopt);
  run_bounded(30s, [&]() -> asio::awaitable<void> {
    auto peers =
        co_await wait_for_peers(*a, kDiscovery, [](const auto& p) { return p.size() == 1; });
    CO_ASSERT_EQ(peers.size(), 1u);
    SyncRequest req5 = handshake("net-1");
    auto ok = co_await a->send_request(mute.id(), std::move(req5));
    CO_ASSERT_TRUE(ok);
    std::optional<SyncResult<SyncResponse>> held;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          SyncRequest req6 = SyncRequest{SyncRequest::GetIndex{}};
          held = co_await a->send_request(mute.id(), std::move(req6));
        },
        asio::detached);
    co_await testing::sleep_for(300ms);
    EXPECT_FALSE(held);
    co_await a->shutdown_network();
    for (int i = 0; i < 200 && !held; ++i) co_await testing::sleep_for(10ms);
    CO_ASSERT_TRUE(held);
    CO_ASSERT_FALSE(*held);
    EXPECT_EQ(held->error().display(), "Request timed out");
    // From now on the handle meets a task that has ended.
    SyncRequest req7 = handshake("net-1");
    auto late = co_await a->send_request(mute.id(), std::move(req7));
    CO_ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(), "Connection failed: Network task not running");
    EXPECT_TRUE((co_await a->get_peers()).empty());
    co_await a->shutdown_network();
  });
}

// The runtime stops at the end of a command whatever the task is doing: connections open, a
// request waiting, the handle gone without a shutdown. Everything is released, the store with
// it (its database can be opened again).
TEST(NetworkTaskInside, RuntimeStopsUnderARunningTask) {
  if (!testing::inside_namespace()) GTEST_SKIP() << "runs inside a network namespace";
  const base::TempDir dir = testing::make_temp_dir("vesko-task-");
  const std::filesystem::path path = dir.path();
  std::optional<core::Store> store;
  {
    auto opened = core::Store::open_at(path);
    ASSERT_TRUE(opened);
    store.emplace(std::move(*opened));
  }
  testing::add_file(*store, "a.txt", 2);
  {
    TaskRuntime rt;
    TaskRuntime other;
    testing::MutePeer mute(other.executor());
    auto b = start(other, node("net-1", "b-id", "b-name"), std::nullopt);
    auto a = start(rt, node("net-1", "a-id", "a-name"), std::move(*store));
    store.reset();
    run_bounded(30s, [&]() -> asio::awaitable<void> {
      auto peers =
          co_await wait_for_peers(*a, kDiscovery, [](const auto& p) { return p.size() == 2; });
      CO_ASSERT_EQ(peers.size(), 2u);
      for (const auto& p : peers) {
        SyncRequest hello = handshake("net-1");
        (void)co_await a->send_request(p.peer_id, std::move(hello));
      }
      // B pulls from A while A's runtime goes.
      auto a_from_b =
          co_await wait_for_peers(*b, kDiscovery, [](const auto& p) { return p.size() >= 1; });
      for (const auto& p : a_from_b) {
        SyncRequest hello = handshake("net-1");
        (void)co_await b->send_request(p.peer_id, std::move(hello));
      }
    });
    // A caller of its own, whose request the mute peer holds while the runtime stops.
    asio::io_context caller;
    std::optional<SyncResult<SyncResponse>> held;
    asio::co_spawn(
        caller,
        [&]() -> asio::awaitable<void> {
          SyncRequest req8 = SyncRequest{SyncRequest::GetIndex{}};
          held = co_await a->send_request(mute.id(), std::move(req8));
        },
        asio::detached);
    caller.run_for(200ms);
    EXPECT_FALSE(held);
    a.reset();
    rt.stop();
    caller.run_for(5s);
    ASSERT_TRUE(held);
    EXPECT_FALSE(*held);
    b.reset();
  }
  {
    // The task's copy was the last: the database lock is free again.
    auto again = core::Store::open_at(path);
    EXPECT_TRUE(again) << again.error().display();
  }
}

}  // namespace
}  // namespace vesko::sync
