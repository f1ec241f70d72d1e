// The sync client: pulls from one peer at a time what the local store lacks. Handshake, the
// peer's index, a plan, chunk batches checked against their BLAKE3 names and written as chunk
// files, and after the last batch the planned entries whose chunks are all on disk. Nothing the
// peer sends is stored unchecked: entries must pass core::entry_fault, chunks their names and
// the largest blob size.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "vesko-core/store.hpp"
#include "vesko-sync/error.hpp"
#include "vesko-sync/fetch_plan.hpp"
#include "vesko-sync/network_handle.hpp"

namespace vesko::sync {

struct SyncStats {
  std::uint64_t files_synced = 0;     // entries written into the local index
  std::uint64_t chunks_received = 0;  // chunks that passed the check and were stored
  std::uint64_t chunks_failed = 0;    // chunks that failed the check or could not be written
  std::uint64_t entries_refused = 0;  // index entries this system could not have written
  friend bool operator==(const SyncStats&, const SyncStats&) = default;
};

class SyncClient {
 public:
  // `handle` is the running network task, which serves other nodes from its own copy of `store`.
  SyncClient(std::unique_ptr<NetworkHandle> handle, core::Store store)
      : handle_(std::move(handle)), store_(std::move(store)) {}

  using Greeting = SyncResult<SyncResponse::HandshakeOk>;

  // The peer's answer to this node's handshake, judged: HandshakeRejected, a request failure,
  // or Protocol for any other answer.
  asio::awaitable<Greeting> handshake(p2p::PeerId peer);
  // Handshakes with every peer at once, so that silent peers cost one request deadline
  // together; the outcomes in the order of `peers`. Runs on the caller's executor.
  asio::awaitable<std::vector<Greeting>> handshake_all(const std::vector<p2p::PeerId>& peers);

  // One peer, start to end: handshake(), then pull_from(). Chunk batches may overlap (a few in
  // flight once answers come quickly); everything else is one request at a time.
  // A failure ends this peer's sync and keeps
  // what was written: chunk files of earlier batches, and entries applied before a failing index
  // write. The local index changes only after the last batch.
  asio::awaitable<SyncResult<SyncStats>> sync_with_peer(p2p::PeerId peer);
  // The rest of a sync once the handshake is known: a failed one ends it with that error.
  asio::awaitable<SyncResult<SyncStats>> pull_from(p2p::PeerId peer, Greeting greeting);

  SyncResult<FetchPlan> plan_fetch(std::vector<core::FileEntry> index,
                                   const ChunkSet& local) const {
    return sync::plan_fetch(store_, std::move(index), local);
  }

  // Asks the network task to stop; does not wait for it.
  asio::awaitable<void> shutdown() { co_await handle_->shutdown_network(); }

  NetworkHandle& handle() { return *handle_; }
  const core::Store& store() const { return store_; }

 private:
  std::unique_ptr<NetworkHandle> handle_;
  core::Store store_;
};

}  // namespace vesko::sync
