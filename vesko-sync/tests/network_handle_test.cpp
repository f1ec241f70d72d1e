// What the handle's callers get when the task cannot serve them: it failed to start, or it is
// dropped with commands still queued and callers still waiting. No network is touched here.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <vector>

#include "support/log_capture.hpp"
#include "support/task_runtime.hpp"
#include "vesko-sync/network.hpp"

namespace vesko::sync {
namespace {

using namespace std::chrono_literals;

NetworkOptions offline(std::string listen) {
  NetworkOptions o;
  o.listen_address = std::move(listen);
  o.discovery = false;
  return o;
}

const p2p::PeerId& some_peer() {
  static const p2p::PeerId id = p2p::PeerId::from_public_key(p2p::Keypair::generate().public_key());
  return id;
}

TEST(NetworkHandle, ListenFailureEndsTheTaskWithOneWarning) {
  auto log = testing::LogCapture::install("vesko_sync::network");
  testing::TaskRuntime rt;
  auto handle = spawn_network(rt.executor(), {"net", "id", "name"}, std::nullopt,
                              offline("/ip4/127.0.0.1/udp/9"));
  ASSERT_TRUE(handle);
  testing::run_bounded(10s, [&]() -> asio::awaitable<void> {
    // The end of the task shows as a refused hand-over; until then a request may still queue.
    SyncResult<SyncResponse> outcome = sync_fail(SyncError::timeout());
    for (int i = 0; i < 500; ++i) {
      SyncRequest req1 = SyncRequest{SyncRequest::GetIndex{}};
      outcome = co_await (*handle)->send_request(some_peer(), std::move(req1));
      if (!outcome && outcome.error().display() != "Request timed out") break;
      co_await testing::sleep_for(10ms);
    }
    CO_ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "Connection failed: Network task not running");
    EXPECT_TRUE((co_await (*handle)->get_peers()).empty());
    co_await (*handle)->shutdown_network();
    co_await (*handle)->shutdown_network();
  });
  EXPECT_EQ(log->at(logging::Level::Warn),
            std::vector<std::string>{"Network task error: Connection failed: Multiaddr is not "
                                     "supported: /ip4/127.0.0.1/udp/9"});
}

// The runtime never ran the task: 32 commands fill the channel, two more wait for a slot. When
// the task goes with its runtime every caller gets the outcome of where its command was.
TEST(NetworkHandle, DroppedTaskAnswersEveryQueuedAndWaitingCaller) {
  auto never_run = std::make_unique<asio::io_context>();
  auto handle = spawn_network(never_run->get_executor(), {"net", "id", "name"}, std::nullopt,
                              offline("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(handle);
  NetworkHandle& h = **handle;
  asio::io_context caller;
  std::optional<SyncResult<SyncResponse>> queued_request, waiting_request;
  std::vector<std::optional<std::vector<PeerInfo>>> lists(CHANNEL_CAPACITY);  // the last one waits
  auto spawn = [&](auto body) { asio::co_spawn(caller, body, asio::detached); };
  spawn([&]() -> asio::awaitable<void> {
    SyncRequest ask{SyncRequest::GetIndex{}};
    queued_request = co_await h.send_request(some_peer(), std::move(ask));
  });
  for (auto& slot : lists) spawn([&]() -> asio::awaitable<void> { slot = co_await h.get_peers(); });
  spawn([&]() -> asio::awaitable<void> {
    SyncRequest ask{SyncRequest::GetIndex{}};
    waiting_request = co_await h.send_request(some_peer(), std::move(ask));
  });
  caller.poll();
  EXPECT_FALSE(queued_request);
  EXPECT_FALSE(waiting_request);
  for (const auto& l : lists) EXPECT_FALSE(l);

  never_run.reset();
  caller.run_for(5s);
  ASSERT_TRUE(queued_request && waiting_request);
  ASSERT_FALSE(*queued_request);
  EXPECT_EQ(queued_request->error().display(), "Request timed out");
  ASSERT_FALSE(*waiting_request);
  EXPECT_EQ(waiting_request->error().display(), "Connection failed: Network task not running");
  for (const auto& l : lists) {
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->empty());
  }
}

}  // namespace
}  // namespace vesko::sync
