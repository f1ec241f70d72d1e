/*
 * Starts the JavaScript sync peer as a child process on a host of the Lan and talks to it through
 * its pipes. The serving peer prints LISTEN when it is up and HELD for a waiting handshake, and
 * gets RELEASE on its input in return. The client form dials one address and is waited for until
 * it ends or its time is up.
 */
#include "support/js_sync_peer.hpp"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace vesko::cli::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path interop_dir() { return fs::path(VESKO_SOURCE_DIR) / "p2p" / "tests" / "interop"; }

// Looks in two fixed places, not in PATH. An empty result means node is missing, so js_unavailable
// should be asked before a peer is started.
std::string node_program() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
    if (access(p, X_OK) == 0) return p;
  return {};
}

std::unique_ptr<NsProcess> start_js(const Lan& lan, int host, std::vector<std::string> args) {
  ProcessSpec launch;
  launch.program = node_program();
  launch.args = {"sync_peer.mjs"};
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  launch.cwd = interop_dir();
  launch.netns_fd = lan.netns_fd(host);
  return std::make_unique<NsProcess>(launch);
}

}  // namespace

std::optional<std::string> js_unavailable() {
  if (node_program().empty()) return "node is not installed";
  // One installed package stands for the whole npm install.
  if (!fs::exists(interop_dir() / "node_modules" / "@libp2p" / "mdns"))
    return "run npm ci in " + interop_dir().string();
  return std::nullopt;
}

JsSyncPeer::JsSyncPeer(const Lan& lan, int host, const JsPeerOptions& o) {
  std::vector<std::string> args = {"--serve",   "--listen",     Lan::address(host),
                                   "--mdns",    "--network-id", o.network_id,
                                   "--node-id", o.node_id,      "--node-name",
                                   o.node_name, "--lifetime",   std::to_string(o.lifetime_seconds)};
  if (!o.fixtures.empty()) args.insert(args.end(), {"--fixtures", o.fixtures.string()});
  if (o.hold) args.push_back("--hold");
  if (o.greet) args.push_back("--greet");
  if (o.mute_chunks) args.push_back("--mute-chunks");
  if (!o.raw_index.empty()) args.insert(args.end(), {"--raw-index", o.raw_index.string()});
  process_ = start_js(lan, host, args);
  // The constructor returns only after LISTEN has appeared, so a test can use the peer at once.
  if (!process_->wait_out("LISTEN ", 20s))
    throw std::runtime_error("the JavaScript peer did not start: " + process_->out() +
                             process_->err());
}

void JsSyncPeer::release(const std::string& node_id) {
  // A second release of the same node writes nothing, so run_held_syncs may repeat the call
  // freely.
  if (std::find(released_.begin(), released_.end(), node_id) != released_.end()) return;
  released_.push_back(node_id);
  process_->write_stdin("RELEASE " + node_id + "\n");
}

bool JsSyncPeer::holding(const std::string& node_id) const {
  // The HELD line stays in the output after a release, so released_ has to be checked too. The
  // line break keeps an id from matching a longer one that starts with it.
  return std::find(released_.begin(), released_.end(), node_id) == released_.end() &&
         process_->out().find("HELD " + node_id + "\n") != std::string::npos;
}

Finished run_js_client(const Lan& lan, int host, const std::string& multiaddr,
                       const std::string& network_id, const fs::path& out_dir) {
  auto p =
      start_js(lan, host,
               {"--dial", multiaddr, "--network-id", network_id, "--node-id", "0123456789abcdef",
                "--node-name", "js-client", "--out", out_dir.string(), "--lifetime", "60"});
  Finished f;
  f.status = p->wait_exit(60s);
  f.out = p->out();
  f.err = p->err();
  return f;
}

}  // namespace vesko::cli::testing
