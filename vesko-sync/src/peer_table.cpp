/*
 * Keeps one PeerInfo per peer id: discovery adds it unauthenticated, a completed handshake fills
 * in node id and name, and expiry erases it. Readers get a pointer into the map, good only while
 * that row stays, or a copy of all rows.
 */
#include "vesko-sync/peer_table.hpp"

namespace vesko::sync {

void record_peer_identity(PeerInfo& info, std::string node_id, std::string node_name) {
  info.node_id = std::move(node_id);
  info.node_name = std::move(node_name);
  info.authenticated = true;
}

bool PeerTable::discovered(const p2p::PeerId& peer, const p2p::Multiaddr& address,
                           std::chrono::steady_clock::time_point now) {
  // A repeat discovery changes nothing, so the first address and any authentication stay.
  if (peers_.count(peer) != 0) return false;
  PeerInfo info{peer, {address}, std::nullopt, std::nullopt, now, false};
  peers_.emplace(peer, std::move(info));
  return true;
}

bool PeerTable::expired(const p2p::PeerId& peer) { return peers_.erase(peer) != 0; }

void PeerTable::authenticated(const p2p::PeerId& peer, std::string node_id, std::string node_name) {
  auto it = peers_.find(peer);
  // A peer with no row gets none from a handshake.
  if (it != peers_.end())
    record_peer_identity(it->second, std::move(node_id), std::move(node_name));
}

const PeerInfo* PeerTable::find(const p2p::PeerId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

std::vector<PeerInfo> PeerTable::snapshot() const {
  std::vector<PeerInfo> out;
  out.reserve(peers_.size());
  for (const auto& [id, info] : peers_) out.push_back(info);
  return out;
}

}  // namespace vesko::sync
