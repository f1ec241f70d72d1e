// The command side's view of a running network task: send one request to one peer, list the
// peers it knows, ask it to stop. The task itself (swarm, discovery, serving) lives behind an
// implementation of this interface; the sync client and the sync/nodes commands use only this.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "p2p/identity.hpp"
#include "p2p/multiaddr.hpp"
#include "vesko-sync/error.hpp"
#include "vesko-sync/messages.hpp"
#include "vesko-sync/network_config.hpp"

namespace vesko::sync {

// One record of the peer table, as get_peers copies it out.
struct PeerInfo {
  p2p::PeerId peer_id;
  std::vector<p2p::Multiaddr> addresses;  // the address of the first discovery
  std::optional<std::string> node_id;     // present once a handshake with the peer succeeded
  std::optional<std::string> node_name;
  std::chrono::steady_clock::time_point last_seen;  // when the record was created
  bool authenticated = false;
};

// Whether other nodes are pulling from this one, or may be about to: answers still being sent, and
// when the last request of a node whose handshake was accepted came in or was answered, or a node
// of this network last accepted this node's handshake.
struct ServingActivity {
  std::size_t answers_in_flight = 0;
  std::optional<std::chrono::steady_clock::time_point> last;
  // True while an answer is on its way or the last one is younger than `quiet`.
  bool busy_within(
      std::chrono::steady_clock::duration quiet,
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const {
    return answers_in_flight > 0 || (last && now - *last < quiet);
  }
};

class NetworkHandle {
 public:
  virtual ~NetworkHandle() = default;

  // The configuration the task was started with; the client's handshake is built from it.
  virtual const NetworkConfig& config() const = 0;

  // The peer's answer, whatever its variant, or how the request failed: ConnectionFailed
  // ("Network task not running" once the task has ended, or the stack's failure kind) or
  // Timeout when the task dropped the request without an outcome.
  virtual asio::awaitable<SyncResult<SyncResponse>> send_request(p2p::PeerId peer,
                                                                 SyncRequest request) = 0;
  // How long the stack waits for one answer before the request fails with "Timeout".
  virtual std::chrono::milliseconds request_deadline() const { return std::chrono::seconds(60); }
  // Takes back the blobs of an answer once they are stored, so that later answers are read into
  // memory already in use rather than fresh pages; a handle without a pool drops them.
  virtual void give_back_blobs(std::vector<ChunkData> chunks) { (void)chunks; }
  // What this node's task has lately done for other nodes (nothing, for a handle without one).
  virtual ServingActivity serving_activity() const { return {}; }
  // A copy of the peer table in no particular order; empty once the task has ended.
  virtual asio::awaitable<std::vector<PeerInfo>> get_peers() = 0;
  // Hands the stop over and returns without waiting for the task; a second call is harmless.
  virtual asio::awaitable<void> shutdown_network() = 0;
};

}  // namespace vesko::sync
