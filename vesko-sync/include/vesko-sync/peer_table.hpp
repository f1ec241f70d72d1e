// The network task's table of discovered peers. A record is created only by the first discovery
// of a peer id and removed by its expiry; a handshake fills in the peer's identity but never
// creates a record. Owned by the task alone: no locking.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "vesko-sync/network_handle.hpp"

namespace vesko::sync {

// Sets the peer's node id and name (replacing earlier ones) and marks it authenticated.
void record_peer_identity(PeerInfo& info, std::string node_id, std::string node_name);

class PeerTable {
 public:
  // True when this created the record; a known peer's record stays as it is, whatever the
  // address.
  bool discovered(const p2p::PeerId& peer, const p2p::Multiaddr& address,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Removes the record, authenticated or not. True when there was one.
  bool expired(const p2p::PeerId& peer);
  // After a successful handshake in either direction; a peer without a record is left out.
  void authenticated(const p2p::PeerId& peer, std::string node_id, std::string node_name);

  const PeerInfo* find(const p2p::PeerId& peer) const;
  // Copies of every record, in the table's own order.
  std::vector<PeerInfo> snapshot() const;
  std::size_t size() const { return peers_.size(); }

 private:
  std::unordered_map<p2p::PeerId, PeerInfo> peers_;
};

}  // namespace vesko::sync
