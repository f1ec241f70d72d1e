// Several `vesko sync` runs at once on a Lan, kept alive where a test needs them.
//
// A sync serves the others only while it runs, and it ends as soon as it has synced its own
// peers; so among nodes that start together, the last to pull from a peer can find it gone. A
// holding JavaScript peer on the LAN answers each node's handshake only when released; a node
// waiting there is alive and serving. A node is released once every node that must pull from it
// has finished its block for it (or ended). When every running node waits there and none may go,
// those that still have peers to pull from after the holder are released, or all when none has
// (then a late pull can still find its peer gone).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/js_sync_peer.hpp"
#include "support/lan_node.hpp"

namespace vesko::cli::testing {

struct HeldSync {
  const LanNode* node;
  std::vector<const LanNode*> pulled_by;  // nodes that must have finished a block for this one
  std::map<std::string, std::string> env = {};
  bool pulls_matter = true;  // false: what it pulls matters to nobody (a node of another network)
  std::unique_ptr<NsProcess> process = {};
  std::optional<int> status = {};
};

// Starts every sync at once, runs them to their end (at most `within`), calling `each_turn`
// every few milliseconds. Returns false when they did not all end in time.
bool run_held_syncs(JsSyncPeer& holder, std::vector<HeldSync>& syncs, std::chrono::seconds within,
                    const std::function<void()>& each_turn = {});

// Whether `out`, a sync of `puller`, has a finished block for `peer`: by its handshake log line,
// or for a node of another network by its rejection.
bool finished_block_for(const std::string& out, const LanNode& puller, const LanNode& peer);

}  // namespace vesko::cli::testing
