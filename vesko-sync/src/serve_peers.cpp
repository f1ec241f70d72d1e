// How the network task reacts to the sync behaviour: the peer table from discovery, the answers
// to other nodes, and the outcomes of this node's own requests.
#include <string>

#include "base/printable.hpp"
#include "logging/log.hpp"
#include "network_task.hpp"

namespace vesko::sync {
namespace {

// Two addresses a and b give "[a, b]", none gives "[]"; the joined text is made printable in one
// go.
std::string address_list(const std::vector<p2p::Multiaddr>& addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) out += ", ";
    out += addresses[i].to_string();
  }
  return base::printable_text(out + "]");
}

void on_discovered(NetworkTask& task, p2p::Swarm& swarm, const p2p::PeerId& peer,
                   const p2p::Multiaddr& address) {
  const std::vector<p2p::Multiaddr> addresses{address};
  LOG_INFO(kNetworkTarget, "Discovered peer: {} at {}", peer.to_base58(), address_list(addresses));
  // The result is ignored on purpose of the flow below: for a peer already in the table the row
  // keeps its first address, yet the swarm still learns this one, is asked to dial, and the event
  // goes out again.
  task.peers.discovered(peer, address);
  swarm.add_address(peer, address);
  if (swarm.dial(peer)) LOG_DEBUG(kNetworkTarget, "Dialing peer {}", peer.to_base58());
  task.offer({NetworkEvent::PeerDiscovered{peer}});
}

void on_expired(NetworkTask& task, const p2p::PeerId& peer) {
  LOG_INFO(kNetworkTarget, "Peer expired: {}", peer.to_base58());
  // Only the table row goes here. The responder's acceptance and any pending requests stay, and a
  // peer discovered again starts with an unauthenticated row.
  task.peers.expired(peer);
  task.offer({NetworkEvent::PeerExpired{peer}});
}

// Reached from both directions: when this node accepts a peer's handshake and when a peer accepts
// this node's. One peer can therefore raise the event twice. The event is offered even when the
// table has no row to update.
void authenticated(NetworkTask& task, const p2p::PeerId& peer, const std::string& node_id,
                   const std::string& node_name) {
  task.peers.authenticated(peer, node_id, node_name);
  task.offer({NetworkEvent::PeerAuthenticated{peer, node_id, node_name}});
}

void on_request(NetworkTask& task, p2p::Swarm& swarm, p2p::event::InboundRequest& in) {
  const auto* request = std::any_cast<SyncRequest>(&in.request);
  if (!request) return;  // the codec gives nothing else
  LOG_DEBUG(kNetworkTarget, "Request from {}: {}", in.peer.to_base58(), loggable(*request));
  // This call is what records an accepted handshake, so the accepted() check further down already
  // holds for the very request that brought it.
  Responder::Answer answer = task.responder.answer(in.peer, *request);
  // Points into answer, so it has to be read before the visit below moves the content out. It is
  // null when the answer is a ChunkAnswer.
  const auto* whole = std::get_if<SyncResponse>(&answer);
  if (const auto* hello = request->get<SyncRequest::Handshake>();
      hello && whole && whole->get<SyncResponse::HandshakeOk>()) {
    authenticated(task, in.peer, hello->node_id, hello->node_name);
  }
  // A node of this network still pulling keeps a finished sync serving (see the sync command).
  if (task.responder.accepted(in.peer)) task.serving->answering(in.id);
  // A requester that has gone shows up later as an inbound failure.
  std::any sent = std::visit([](auto& a) { return std::any(std::move(a)); }, answer);
  (void)swarm.send_response(std::move(in.channel), std::move(sent));
}

void on_response(NetworkTask& task, p2p::event::Response& r) {
  auto* response = std::any_cast<SyncResponse>(&r.response);
  if (!response) return;
  LOG_DEBUG(kNetworkTarget, "Response from {}: {}", r.peer.to_base58(), loggable(*response));
  // This runs before the pending lookup, so the handshake counts even if nobody waits for its
  // reply. The pointer looks into the response, which is moved away at the end.
  if (const auto* ok = response->get<SyncResponse::HandshakeOk>()) {
    authenticated(task, r.peer, ok->node_id, ok->node_name);
    task.serving->greeted();
  }
  auto it = task.pending_requests.find(r.id);
  if (it == task.pending_requests.end()) return;
  // The sender leaves the map before it is used, so each request id is settled at most once: a
  // later response or failure with the same id finds no entry and returns.
  ReplySender reply = std::move(it->second);
  task.pending_requests.erase(it);
  reply.send(RequestOutcome(std::move(*response)));
}

void on_outbound_failure(NetworkTask& task, const p2p::event::OutboundFailure& f) {
  const std::string why = base::printable_text(f.failure.debug());
  LOG_WARN(kNetworkTarget, "Request to {} failed: {}", f.peer.to_base58(), why);
  auto it = task.pending_requests.find(f.id);
  if (it == task.pending_requests.end()) return;
  ReplySender reply = std::move(it->second);
  task.pending_requests.erase(it);
  // The waiting caller gets an error in place of a response, so it does not wait on. A failure
  // whose id has no entry is only logged.
  reply.send(sync_fail(SyncError::connection_failed(f.failure.debug())));
}

}  // namespace

std::string loggable(const SyncRequest& request) {
  if (const auto* hello = request.get<SyncRequest::Handshake>()) {
    // The network id is the network's credential: it stays out of the log.
    SyncRequest shown{SyncRequest::Handshake{"<hidden>", hello->node_id, hello->node_name}};
    // The copy keeps the peer's own node id and name, so it still has to be made printable.
    return base::printable_text(debug_text(shown));
  }
  return base::printable_text(debug_text(request));
}

std::string loggable(const SyncResponse& response) {
  return base::printable_text(debug_text(response));
}

// The handlers take the event by pointer and move the reply channel or the response out of it, so
// after a true result the caller must not use those parts again.
bool handle_behaviour_event(NetworkTask& task, p2p::Swarm& swarm, p2p::SwarmEvent& event) {
  if (auto* d = std::get_if<p2p::event::Discovered>(&event)) {
    // One event can carry several pairs: a new peer listed with two addresses gives one table row,
    // two swarm addresses and two offered events.
    for (const auto& [peer, address] : d->peers) on_discovered(task, swarm, peer, address);
  } else if (auto* x = std::get_if<p2p::event::Expired>(&event)) {
    for (const auto& pair : x->peers) on_expired(task, pair.first);
  } else if (auto* in = std::get_if<p2p::event::InboundRequest>(&event)) {
    on_request(task, swarm, *in);
  } else if (auto* r = std::get_if<p2p::event::Response>(&event)) {
    on_response(task, *r);
  } else if (auto* f = std::get_if<p2p::event::OutboundFailure>(&event)) {
    on_outbound_failure(task, *f);
  } else if (auto* i = std::get_if<p2p::event::InboundFailure>(&event)) {
    LOG_WARN(kNetworkTarget, "Failed to send response to {}", i->peer.to_base58());
    // Closes the id that on_request opened in the meter; left open, it would keep counting as an
    // answer still being served.
    task.serving->done(i->id);
  } else {
    return false;
  }
  return true;
}

}  // namespace vesko::sync
