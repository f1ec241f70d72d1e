// What `sync` and `nodes` share: the discovery wait and how a peer is named on the terminal.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "vesko-sync/network_handle.hpp"

namespace vesko::cli {

inline constexpr std::chrono::seconds DISCOVERY_WAIT{3};

// Sleeps DISCOVERY_WAIT on the caller's executor; the network task keeps running meanwhile.
asio::awaitable<void> discovery_wait();

// The peer's node name made safe for a terminal, or "unknown" before any handshake.
std::string peer_display_name(const sync::PeerInfo& peer);

// What `nodes` prints after its wait: the box of the peers found, or the hints when none.
std::string nodes_report(const std::vector<sync::PeerInfo>& peers);

}  // namespace vesko::cli
