// The network task's messages and its own state. Private to the library: the command side sees
// only NetworkHandle.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "p2p/swarm.hpp"
#include "task_channels.hpp"
#include "vesko-sync/error.hpp"
#include "vesko-sync/messages.hpp"
#include "vesko-sync/network_handle.hpp"
#include "vesko-sync/peer_table.hpp"
#include "vesko-sync/responder.hpp"

namespace vesko::sync {

inline constexpr const char* kNetworkTarget = "vesko_sync::network";

using RequestOutcome = SyncResult<SyncResponse>;
using ReplySender = detail::OneShot<RequestOutcome>::Sender;
using PeersSender = detail::OneShot<std::vector<PeerInfo>>::Sender;

struct NetworkCommand {
  struct SendRequest {
    p2p::PeerId peer;
    SyncRequest request;
    ReplySender reply;
  };
  struct GetPeers {
    PeersSender reply;
  };
  struct Shutdown {};
  std::variant<SendRequest, GetPeers, Shutdown> value;
};

struct NetworkEvent {
  struct PeerDiscovered {
    p2p::PeerId peer_id;
  };
  struct PeerExpired {
    p2p::PeerId peer_id;
  };
  struct PeerAuthenticated {
    p2p::PeerId peer_id;
    std::string node_id;
    std::string node_name;
  };
  std::variant<PeerDiscovered, PeerExpired, PeerAuthenticated> value;
};

using CommandChannel = detail::BoundedChannel<NetworkCommand>;
using EventChannel = detail::BoundedChannel<NetworkEvent>;

// The answers the task gives to nodes whose handshake it accepted, and the nodes of this network
// that accepted this node's handshake, read by the command side through the handle: written on
// the task's strand, read from any thread.
class ServingMeter {
 public:
  // A node of this network answered this node's handshake: its own sync is running and may ask
  // for this node's entries within its discovery wait, even if it has not asked yet.
  void greeted() {
    std::lock_guard lock(mu_);
    last_ = std::chrono::steady_clock::now();
  }
  void answering(p2p::RequestId id) {
    std::lock_guard lock(mu_);
    open_.insert(id);
    last_ = std::chrono::steady_clock::now();
  }
  // Sent or failed; ids this meter never saw (requests of strangers) change nothing.
  void done(p2p::RequestId id) {
    std::lock_guard lock(mu_);
    if (open_.erase(id) != 0) last_ = std::chrono::steady_clock::now();
  }
  ServingActivity read() const {
    std::lock_guard lock(mu_);
    return {open_.size(), last_};
  }

 private:
  mutable std::mutex mu_;  // guards open_ and last_
  std::set<p2p::RequestId> open_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// Touched only on the task's strand.
struct NetworkTask {
  NetworkTask(NetworkConfig c, std::optional<core::Store> store,
              std::shared_ptr<CommandChannel> cmd, std::shared_ptr<EventChannel> ev)
      : config(c),
        blobs(std::make_shared<BlobPool>(kBlobsKept)),
        responder(std::move(c), std::move(store)),
        commands(std::move(cmd)),
        events(std::move(ev)),
        serving(std::make_shared<ServingMeter>()) {}
  // However the task ends (its run over, or its frame dropped with the runtime, started or not):
  // senders waiting for a slot are refused, queued commands and pending replies are dropped, so
  // no caller is left waiting.
  ~NetworkTask() {
    commands->close();
    events->close();
  }
  NetworkTask(const NetworkTask&) = delete;
  NetworkTask& operator=(const NetworkTask&) = delete;

  // Buffers for the few blobs each answer being sent holds at once (the one being encoded and
  // those read ahead), for a few answers at a time.
  static constexpr std::size_t kBlobsKept = 16;

  NetworkConfig config;
  std::shared_ptr<BlobPool> blobs;  // for the swarm's codec, which reads and sends the blobs
  Responder responder;              // the store, and the peers whose handshake this task accepted
  std::shared_ptr<CommandChannel> commands;
  std::shared_ptr<EventChannel> events;
  PeerTable peers;
  std::unordered_map<p2p::RequestId, ReplySender> pending_requests;
  std::shared_ptr<ServingMeter> serving;  // shared with the handle
  // The blobs of answers this node pulled, back from the client once stored, for the codec to
  // read the next answers into: about three answers' worth, what the client has in flight.
  static constexpr std::size_t kPulledKept = 48;
  std::shared_ptr<BlobPool> pulled = std::make_shared<BlobPool>(kPulledKept);

  // Never waits: with nobody reading, a full channel drops the event.
  void offer(NetworkEvent event) { (void)events->try_send(event); }
};

// The events of the sync behaviour: discovery, inbound requests, responses and failures. False
// for the events the task loop handles itself.
bool handle_behaviour_event(NetworkTask& task, p2p::Swarm& swarm, p2p::SwarmEvent& event);

// A peer's text on its way into a log line.
std::string loggable(const SyncRequest& request);
std::string loggable(const SyncResponse& response);

}  // namespace vesko::sync
