// A network handle with no network: each request goes to a function the test supplies, and
// everything sent is recorded.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesko-core/file_entry.hpp"
#include "vesko-sync/network_handle.hpp"

namespace vesko::sync::testing {

class ScriptedNetwork final : public NetworkHandle {
 public:
  using Answer = std::function<SyncResult<SyncResponse>(const p2p::PeerId&, const SyncRequest&)>;

  ScriptedNetwork(NetworkConfig config, Answer answer)
      : config_(std::move(config)), answer_(std::move(answer)) {}

  const NetworkConfig& config() const override { return config_; }
  asio::awaitable<SyncResult<SyncResponse>> send_request(p2p::PeerId peer,
                                                         SyncRequest request) override;
  asio::awaitable<std::vector<PeerInfo>> get_peers() override { co_return peers; }
  asio::awaitable<void> shutdown_network() override {
    ++shutdowns;
    co_return;
  }

  std::vector<std::pair<p2p::PeerId, SyncRequest>> sent;
  std::vector<PeerInfo> peers;
  int shutdowns = 0;

 private:
  NetworkConfig config_;
  Answer answer_;
};

// A peer that serves an index and blobs the way a well-behaved node does: it accepts any
// handshake and leaves out hashes it has no blob for.
struct FakePeer {
  std::string node_id = "peer-node";
  std::string node_name = "laptop";
  std::vector<core::FileEntry> index;
  std::map<core::ChunkHash, std::vector<std::uint8_t>> blobs;

  SyncResponse answer(const SyncRequest& request) const;
};

// A blob of `size` bytes drawn from `seed`, named by its BLAKE3 digest.
std::pair<core::ChunkHash, std::vector<std::uint8_t>> make_blob(std::uint32_t seed,
                                                                std::size_t size);

// A peer id that differs for every `n`.
p2p::PeerId test_peer(std::uint8_t n);

// Runs one coroutine to its end on a private context.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run(asio::awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vesko::sync::testing
