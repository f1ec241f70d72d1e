// The serving side's answers: a request from a peer and the local store give the response, and
// the peers whose handshake was accepted are remembered for the life of the responder.
#pragma once

#include <memory>
#include <optional>
#include <unordered_set>

#include "p2p/identity.hpp"
#include "vesko-core/store.hpp"
#include "vesko-sync/answer_budget.hpp"
#include "vesko-sync/blob_pool.hpp"
#include "vesko-sync/messages.hpp"
#include "vesko-sync/network_config.hpp"

namespace vesko::sync {

class Responder {
 public:
  // Without a store (the task of a command that serves nothing) index and chunk requests are
  // answered "Store not available".
  // Chunk blobs are read into buffers from `blobs` when one is given.
  Responder(NetworkConfig config, std::optional<core::Store> store,
            std::shared_ptr<BlobPool> blobs = nullptr)
      : config_(std::move(config)), store_(std::move(store)), blobs_(std::move(blobs)) {}

  // `peer` is the id the secure channel authenticated, never anything the message says. A
  // Chunks answer stops adding blobs before its JSON could pass kAnswerBudget.
  SyncResponse answer(const p2p::PeerId& peer, const SyncRequest& request);
  bool accepted(const p2p::PeerId& peer) const { return accepted_.count(peer) != 0; }

 private:
  NetworkConfig config_;
  std::optional<core::Store> store_;
  std::shared_ptr<BlobPool> blobs_;
  std::unordered_set<p2p::PeerId> accepted_;
};

}  // namespace vesko::sync
