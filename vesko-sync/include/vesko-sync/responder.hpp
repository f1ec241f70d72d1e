// The serving side's answers: a request from a peer and the local store give the response, and
// the peers whose handshake was accepted are remembered for the life of the responder.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>

#include "p2p/identity.hpp"
#include "vesko-core/store.hpp"
#include "vesko-sync/chunk_answer.hpp"
#include "vesko-sync/messages.hpp"
#include "vesko-sync/network_config.hpp"

namespace vesko::sync {

class Responder {
 public:
  // What the stack sends for one request: a whole response, or for chunks from an accepted
  // peer, the chunks read from the store as the answer is sent (chunk_answer.hpp).
  using Answer = std::variant<SyncResponse, ChunkAnswer>;

  // Without a store (the task of a command that serves nothing) index and chunk requests are
  // answered "Store not available".
  Responder(NetworkConfig config, std::optional<core::Store> store)
      : config_(std::move(config)), store_(std::move(store)) {}

  // `peer` is the id the secure channel authenticated, never anything the message says.
  Answer answer(const p2p::PeerId& peer, const SyncRequest& request);
  bool accepted(const p2p::PeerId& peer) const { return accepted_.count(peer) != 0; }

 private:
  NetworkConfig config_;
  std::optional<core::Store> store_;
  std::unordered_set<p2p::PeerId> accepted_;
};

// The whole text the stack sends for an answer, its pieces joined: for an answer given without
// a stream (a responder in the same process, as benchmarks and tests run it).
std::string answer_text(Responder::Answer answer);

}  // namespace vesko::sync
