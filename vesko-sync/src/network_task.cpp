// The network task: its start, its loop over commands and swarm events, its end; and the handle
// through which the command code reaches it.
#include "network_task.hpp"

#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <cstdint>
#include <random>

#include "logging/log.hpp"
#include "vesko-sync/codec.hpp"
#include "vesko-sync/network.hpp"

namespace vesko::sync {
namespace {

constexpr const char* kSyncProtocol = "/vesko/sync/1.0.0";

// The window of the streams that carry this node's requests and their answers: an answer flows
// with up to 16 MiB unacknowledged, so a fast link seldom waits for credit.
constexpr std::uint32_t kAnswerWindow = 16u * 1024 * 1024;
// What a connection queues for its socket before the answers' writers wait: each write to the
// socket then carries a few megabytes, whose sealing spreads over the cipher lanes, rather than
// one, whose lanes' hand-offs cost about what they saved.
constexpr std::size_t kSendQueue = 4u * 1024 * 1024;

p2p::SwarmConfig swarm_config(const NetworkOptions& options, std::shared_ptr<BlobPool> blobs,
                              std::shared_ptr<BlobPool> pulled,
                              const asio::any_io_executor& runtime) {
  p2p::SwarmConfig c;
  c.protocol = kSyncProtocol;
  c.codec = std::make_shared<SyncWireCodec>(std::move(blobs), runtime, std::move(pulled));
  c.max_request_bytes = SyncCodec::MAX_REQUEST_SIZE;
  c.max_response_bytes = SyncCodec::MAX_MESSAGE_SIZE;
  c.yamux.opened_window = kAnswerWindow;
  c.yamux.max_queued = kSendQueue;
  c.request_timeout = options.request_timeout;
  c.idle_timeout = options.idle_timeout;
  c.enable_mdns = options.discovery;
  c.mdns = options.mdns;
  c.beside = runtime;
  return c;
}

// A fair coin per turn, so that neither commands nor swarm events can starve the other.
class Coin {
 public:
  Coin() {
    std::uint64_t seed = 0;
    randombytes_buf(&seed, sizeof seed);
    rng_.seed(seed);
  }
  bool flip() { return (rng_() & 1) != 0; }

 private:
  std::mt19937_64 rng_;
};

enum class Turn { go_on, stop };

Turn handle_command(NetworkTask& task, p2p::Swarm& swarm, NetworkCommand& command) {
  if (auto* send = std::get_if<NetworkCommand::SendRequest>(&command.value)) {
    const p2p::RequestId id = swarm.send_request(send->peer, std::any(std::move(send->request)));
    task.pending_requests[id] = std::move(send->reply);
    return Turn::go_on;
  }
  if (auto* get = std::get_if<NetworkCommand::GetPeers>(&command.value)) {
    get->reply.send(task.peers.snapshot());
    return Turn::go_on;
  }
  LOG_INFO(kNetworkTarget, "Network shutdown requested");
  return Turn::stop;
}

void handle_swarm_event(NetworkTask& task, p2p::Swarm& swarm, p2p::SwarmEvent& event) {
  if (handle_behaviour_event(task, swarm, event)) return;
  if (auto* sent = std::get_if<p2p::event::ResponseSent>(&event)) {
    task.serving->done(sent->id);
    return;
  }
  if (auto* l = std::get_if<p2p::event::NewListenAddr>(&event)) {
    LOG_INFO(kNetworkTarget, "Listening on {}", l->address.to_string());
  } else if (auto* up = std::get_if<p2p::event::ConnectionEstablished>(&event)) {
    LOG_DEBUG(kNetworkTarget, "Connection established with {}", up->peer.to_base58());
  } else if (auto* down = std::get_if<p2p::event::ConnectionClosed>(&event)) {
    LOG_DEBUG(kNetworkTarget, "Connection closed with {}", down->peer.to_base58());
  }
}

// Runs on the swarm's strand. Each turn looks at the two sources in a random order and handles
// the one item it took to its end; with both empty it sleeps on the one signal both raise. No
// wait is ever cancelled with an item in hand.
asio::awaitable<void> run_loop(std::unique_ptr<NetworkTask> task, std::unique_ptr<p2p::Swarm> swarm,
                               std::string listen_address) {
  // Shared with the producers: a command put on another thread may raise it while this frame
  // is being torn down.
  auto wake = std::make_shared<detail::Signal>(co_await asio::this_coro::executor);
  task->commands->set_consumer_signal([wake] { wake->notify(); });
  swarm->set_event_listener([wake] { wake->notify(); });

  auto address = p2p::Multiaddr::parse(listen_address);
  auto listening =
      address ? swarm->listen(*address) : p2p::Result<void>(tl::unexpected(address.error()));
  if (!listening) {
    const SyncError error = SyncError::connection_failed(listening.error().message);
    LOG_WARN(kNetworkTarget, "Network task error: {}", error.display());
    co_return;
  }

  Coin coin;
  for (;;) {
    const bool commands_first = coin.flip();
    bool took = false;
    for (int look = 0; look < 2 && !took; ++look) {
      if ((look == 0) == commands_first) {
        if (auto command = task->commands->try_receive()) {
          took = true;
          if (handle_command(*task, *swarm, *command) == Turn::stop) co_return;
        }
      } else if (auto event = swarm->poll_event()) {
        took = true;
        handle_swarm_event(*task, *swarm, *event);
      }
    }
    if (!took) co_await wake->wait();
  }
}

// Makes the identity and the swarm, then moves onto the swarm's strand for the rest of the run.
asio::awaitable<void> network_task_main(std::unique_ptr<NetworkTask> task, NetworkOptions options) {
  auto identity = p2p::Keypair::generate();
  LOG_INFO(kNetworkTarget, "Local peer ID: {}",
           p2p::PeerId::from_public_key(identity.public_key()).to_base58());
  const auto runtime = co_await asio::this_coro::executor;
  const auto beside = options.beside.value_or(runtime);
  auto swarm = p2p::Swarm::create(runtime, std::move(identity),
                                  swarm_config(options, task->blobs, task->pulled, beside));
  if (!swarm) {
    LOG_WARN(kNetworkTarget, "Network task error: {}",
             SyncError::connection_failed(swarm.error().message).display());
    co_return;
  }
  const auto strand = (*swarm)->executor();
  asio::co_spawn(strand,
                 run_loop(std::move(task), std::move(*swarm), std::move(options.listen_address)),
                 asio::detached);
}

class TaskHandle final : public NetworkHandle {
 public:
  TaskHandle(NetworkConfig config, std::shared_ptr<CommandChannel> commands,
             std::shared_ptr<EventChannel> events, std::shared_ptr<const ServingMeter> serving,
             std::chrono::milliseconds deadline, std::shared_ptr<BlobPool> pulled)
      : config_(std::move(config)),
        commands_(std::move(commands)),
        events_(std::move(events)),
        serving_(std::move(serving)),
        deadline_(deadline),
        pulled_(std::move(pulled)) {}
  ~TaskHandle() override {
    commands_->producers_gone();
    events_->close();
  }

  const NetworkConfig& config() const override { return config_; }
  std::chrono::milliseconds request_deadline() const override { return deadline_; }
  ServingActivity serving_activity() const override { return serving_->read(); }
  void give_back_blobs(std::vector<ChunkData> chunks) override {
    for (auto& c : chunks) pulled_->give_back(std::move(c.data));
  }

  asio::awaitable<SyncResult<SyncResponse>> send_request(p2p::PeerId peer,
                                                         SyncRequest request) override {
    auto [reply, outcome] =
        detail::OneShot<RequestOutcome>::make(co_await asio::this_coro::executor);
    NetworkCommand command{
        NetworkCommand::SendRequest{std::move(peer), std::move(request), std::move(reply)}};
    if (auto refused = co_await commands_->send(std::move(command))) {
      co_return sync_fail(SyncError::connection_failed("Network task not running"));
    }
    auto result = co_await outcome.wait();
    if (!result) co_return sync_fail(SyncError::timeout());
    co_return std::move(*result);
  }

  asio::awaitable<std::vector<PeerInfo>> get_peers() override {
    auto [reply, peers] =
        detail::OneShot<std::vector<PeerInfo>>::make(co_await asio::this_coro::executor);
    NetworkCommand command{NetworkCommand::GetPeers{std::move(reply)}};
    // A refused command drops its reply sender with it, which the wait below reports as nothing.
    (void)co_await commands_->send(std::move(command));
    auto list = co_await peers.wait();
    co_return list ? std::move(*list) : std::vector<PeerInfo>{};
  }

  asio::awaitable<void> shutdown_network() override {
    NetworkCommand command{NetworkCommand::Shutdown{}};
    (void)co_await commands_->send(std::move(command));
  }

 private:
  NetworkConfig config_;
  std::shared_ptr<CommandChannel> commands_;
  std::shared_ptr<EventChannel> events_;  // the receiving end: nothing reads it
  std::shared_ptr<const ServingMeter> serving_;
  std::chrono::milliseconds deadline_;
  std::shared_ptr<BlobPool> pulled_;  // shared with the swarm's codec
};

}  // namespace

SyncResult<std::unique_ptr<NetworkHandle>> spawn_network(const asio::any_io_executor& executor,
                                                         NetworkConfig config,
                                                         std::optional<core::Store> store,
                                                         NetworkOptions options) {
  auto commands = std::make_shared<CommandChannel>(CHANNEL_CAPACITY);
  auto events = std::make_shared<EventChannel>(CHANNEL_CAPACITY);
  auto task = std::make_unique<NetworkTask>(config, std::move(store), commands, events);
  auto serving = task->serving;
  auto pulled = task->pulled;
  const auto deadline = options.request_timeout;
  asio::co_spawn(executor, network_task_main(std::move(task), std::move(options)), asio::detached);
  return std::unique_ptr<NetworkHandle>(std::make_unique<TaskHandle>(
      std::move(config), commands, events, std::move(serving), deadline, std::move(pulled)));
}

}  // namespace vesko::sync
