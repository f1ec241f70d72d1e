#include "vesko-sync/responder.hpp"

#include <sodium.h>

#include "logging/log.hpp"
#include "network_task.hpp"

namespace vesko::sync {

namespace {

// Exact bytes, no case folding; constant time once the lengths agree.
bool same_network(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

SyncResponse Responder::answer(const p2p::PeerId& peer, const SyncRequest& request) {
  if (const auto* h = request.get<SyncRequest::Handshake>()) {
    // The network id is the network's only credential: the reason never repeats ours.
    if (!same_network(h->network_id, config_.network_id)) {
      return {SyncResponse::HandshakeRejected{"Network ID mismatch: the network ids differ"}};
    }
    accepted_.insert(peer);
    return {SyncResponse::HandshakeOk{config_.node_id, config_.node_name}};
  }
  if (!accepted(peer)) return {SyncResponse::Error{"Handshake required"}};
  if (!store_) return {SyncResponse::Error{"Store not available"}};
  if (request.get<SyncRequest::GetIndex>()) {
    // A peer gets every entry that can be read; the damage is this node's to mend.
    core::IndexDamage damage;
    auto files = store_->list_files(damage);
    if (!files) return {SyncResponse::Error{files.error().display()}};
    if (!damage.empty()) {
      const core::CoreError e = damage.error();
      LOG_WARN(kNetworkTarget, "Index served without what could not be read: {} ({})", e.display(),
               e.causes().front());
    }
    return {SyncResponse::Index{std::move(*files)}};
  }
  SyncResponse::Chunks out;
  std::size_t used = kChunksEnvelope;
  for (const auto& hash : request.get<SyncRequest::GetChunks>()->hashes) {
    std::vector<std::uint8_t> blob = blobs_ ? blobs_->take() : std::vector<std::uint8_t>{};
    if (!store_->read_chunk(hash, blob)) {
      if (blobs_) blobs_->give_back(std::move(blob));
      continue;
    }
    const std::size_t cost = chunk_json_bound(blob.size());
    if (used + cost > kAnswerBudget) {
      if (blobs_) blobs_->give_back(std::move(blob));
      break;
    }
    used += cost;
    out.chunks.push_back(ChunkData{hash, std::move(blob)});
  }
  return {std::move(out)};
}

}  // namespace vesko::sync
