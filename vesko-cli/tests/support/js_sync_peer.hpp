// The JavaScript libp2p node of p2p/tests/interop/sync_peer.mjs on one host of a Lan: a serving
// peer of the sync protocol (announced by mDNS, optionally holding each handshake's answer until
// the test releases it) or a client that pulls a vesko node's index and chunks.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/lan_node.hpp"

namespace vesko::cli::testing {

// Why the JavaScript node cannot run here (no node, no npm packages), or nothing.
std::optional<std::string> js_unavailable();

struct JsPeerOptions {
  std::string network_id, node_id, node_name;
  std::filesystem::path fixtures;  // index.json and chunks/<hex>; empty: an empty index
  bool hold = false;
  int lifetime_seconds = 60;
  bool greet = false;                 // send a handshake to every node it discovers
  bool mute_chunks = false;           // never answer a chunk request
  std::filesystem::path raw_index{};  // the whole Index answer, byte for byte; empty: from fixtures
};

class JsSyncPeer {
 public:
  // Started on `host` of `lan`, listening on its LAN address with mDNS. Throws when it does not
  // print its address within a bound.
  JsSyncPeer(const Lan& lan, int host, const JsPeerOptions& options);
  // Lets the held handshake of this node id be answered (and any later one of it).
  void release(const std::string& node_id);
  // Whether a handshake of this node id is being held.
  bool holding(const std::string& node_id) const;
  NsProcess& process() { return *process_; }

 private:
  std::unique_ptr<NsProcess> process_;
  std::vector<std::string> released_;
};

// Runs the pulling client on `host` against `multiaddr`, writing into `out_dir`; at most 60 s.
Finished run_js_client(const Lan& lan, int host, const std::string& multiaddr,
                       const std::string& network_id, const std::filesystem::path& out_dir);

}  // namespace vesko::cli::testing
