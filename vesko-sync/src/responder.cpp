#include "vesko-sync/responder.hpp"

#include <sodium.h>

#include "logging/log.hpp"
#include "network_task.hpp"
#include "vesko-sync/codec.hpp"

namespace vesko::sync {

namespace {

// Exact bytes, no case folding; constant time once the lengths agree.
bool same_network(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Responder::Answer Responder::answer(const p2p::PeerId& peer, const SyncRequest& request) {
  if (const auto* h = request.get<SyncRequest::Handshake>()) {
    // The network id is the network's only credential: the reason never repeats ours.
    if (!same_network(h->network_id, config_.network_id)) {
      return SyncResponse{
          SyncResponse::HandshakeRejected{"Network ID mismatch: the network ids differ"}};
    }
    accepted_.insert(peer);
    return SyncResponse{SyncResponse::HandshakeOk{config_.node_id, config_.node_name}};
  }
  if (!accepted(peer)) return SyncResponse{SyncResponse::Error{"Handshake required"}};
  if (!store_) return SyncResponse{SyncResponse::Error{"Store not available"}};
  if (request.get<SyncRequest::GetIndex>()) {
    // A peer gets every entry that can be read; the damage is this node's to mend.
    core::IndexDamage damage;
    auto files = store_->list_files(damage);
    if (!files) return SyncResponse{SyncResponse::Error{files.error().display()}};
    if (!damage.empty()) {
      const core::CoreError e = damage.error();
      LOG_WARN(kNetworkTarget, "Index served without what could not be read: {} ({})", e.display(),
               e.causes().front());
    }
    return SyncResponse{SyncResponse::Index{std::move(*files)}};
  }
  return ChunkAnswer{*store_, request.get<SyncRequest::GetChunks>()->hashes};
}

std::string answer_text(Responder::Answer answer) {
  SyncWireCodec codec;
  std::any sent = std::visit([](auto& a) { return std::any(std::move(a)); }, answer);
  auto body = codec.response_body(std::move(sent));
  std::string text;
  if (!body) return text;  // neither kind of answer fails to encode
  p2p::Bytes piece;
  for (;;) {
    piece.clear();
    auto more = (*body)->next(piece);
    if (!more || !*more) return text;
    text.append(piece.begin(), piece.end());
  }
}

}  // namespace vesko::sync
