// A peer that accepts every handshake and then never answers: each later request is held open
// until the peer goes. Discoverable like a node (its own mDNS), built from the bare stack.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "p2p/identity.hpp"

namespace vesko::sync::testing {

class MutePeer {
 public:
  explicit MutePeer(const asio::any_io_executor& ex);
  ~MutePeer();  // stops it on its strand and waits for that
  const p2p::PeerId& id() const { return id_; }
  struct State;  // lives on the peer's strand

 private:
  std::shared_ptr<State> state_;
  p2p::PeerId id_;
};

}  // namespace vesko::sync::testing
