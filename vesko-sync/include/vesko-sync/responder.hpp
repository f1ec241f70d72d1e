// The serving side's answers: a request from a peer and the local store give the response, and
// the peers whose handshake was accepted are remembered for the life of the responder.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "vesko-core/store.hpp"
#include "vesko-sync/messages.hpp"

namespace vesko::sync {

struct NetworkConfig {
  std::string network_id;
  std::string node_id;
  std::string node_name;
};

class Responder {
 public:
  // A Chunks answer stops adding blobs before its JSON would pass this many bytes.
  static constexpr std::size_t kAnswerBudget = 64u * 1024 * 1024;

  // Without a store (the task of a command that serves nothing) index and chunk requests are
  // answered "Store not available".
  Responder(NetworkConfig config, std::optional<core::Store> store)
      : config_(std::move(config)), store_(std::move(store)) {}

  SyncResponse answer(const std::string& peer, const SyncRequest& request);
  bool accepted(const std::string& peer) const { return accepted_.count(peer) != 0; }

 private:
  NetworkConfig config_;
  std::optional<core::Store> store_;
  std::set<std::string> accepted_;
};

}  // namespace vesko::sync
