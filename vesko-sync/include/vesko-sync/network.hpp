// Starting the network task: the one owner of this node's swarm while `sync` or `nodes` runs. It
// discovers peers, keeps the peer table, answers other nodes' handshakes, index and chunk
// requests, and carries this node's own requests; the command reaches it only through the
// returned handle.
//
// Threads: the task runs on the given executor's threads (a strand of its own); the handle may be
// used from any other executor. The task holds its own copy of `store` and reads it while the
// command writes through another copy. A handle dropped without shutdown_network leaves the task
// serving until its executor's context is destroyed, which releases everything it holds.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "p2p/mdns.hpp"
#include "vesko-core/store.hpp"
#include "vesko-sync/error.hpp"
#include "vesko-sync/network_config.hpp"
#include "vesko-sync/network_handle.hpp"

namespace vesko::sync {

inline constexpr std::size_t CHANNEL_CAPACITY = 32;
inline constexpr const char* LISTEN_ADDRESS = "/ip4/0.0.0.0/tcp/0";

// How the stack runs. The defaults are what the program uses; tests shorten the timers.
struct NetworkOptions {
  std::string listen_address = LISTEN_ADDRESS;
  bool discovery = true;
  std::chrono::milliseconds request_timeout{60'000};
  std::chrono::milliseconds idle_timeout{60'000};
  p2p::MdnsConfig mdns{};
  // Where encoding, decoding and chunk reads run; the task's executor when unset.
  std::optional<asio::any_io_executor> beside;
};

// Returns at once; the task starts when the executor first runs it. Without a store, index and
// chunk requests are answered "Store not available". The error side is never produced: the
// task's own start failures end the task (one WARN line) and show only through the handle.
SyncResult<std::unique_ptr<NetworkHandle>> spawn_network(const asio::any_io_executor& executor,
                                                         NetworkConfig config,
                                                         std::optional<core::Store> store,
                                                         NetworkOptions options = {});

}  // namespace vesko::sync
