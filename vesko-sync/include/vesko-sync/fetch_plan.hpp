// Fetch planning: which of a peer's index entries to take, and which chunks to ask for first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "vesko-core/file_entry.hpp"
#include "vesko-core/store.hpp"
#include "vesko-sync/error.hpp"

namespace vesko::sync {

struct ChunkHashKey {
  std::size_t operator()(const core::ChunkHash& h) const noexcept {
    std::uint64_t v;
    std::memcpy(&v, h.data(), sizeof v);  // already uniform: a digest
    return static_cast<std::size_t>(v);
  }
};
using ChunkSet = std::unordered_set<core::ChunkHash, ChunkHashKey>;

// Every chunk hash in the store's chunk folder. Io when the folder cannot be listed.
core::CoreResult<ChunkSet> local_chunk_set(const core::Store& store);

struct NeededChunk {
  core::ChunkHash hash{};
  // The largest blob size any selected entry gives for it: only a guess at the answer's size.
  std::uint32_t size = 0;
  friend bool operator==(const NeededChunk&, const NeededChunk&) = default;
};

struct FetchPlan {
  std::vector<NeededChunk> needed;     // distinct, in the order the peer's index first names them
  std::vector<core::FileEntry> apply;  // copies of the peer's entries, in its index order
  // Entries not taken because the local record under the same path differs and is complete
  // here: it was encrypted under this node's own key, the peer's under another.
  std::size_t kept_local = 0;
};

// A peer's entry is taken when no local record exists under its path, or when the local record
// is itself incomplete here and the peer's entry needs a chunk this node lacks. Only the taken
// entries contribute needed chunks. A local record that cannot be read or decoded fails the
// whole plan (Database, Serialization). The taken entries are moved out of `index`.
SyncResult<FetchPlan> plan_fetch(const core::Store& store, std::vector<core::FileEntry> index,
                                 const ChunkSet& local);

// The most hashes one GetChunks asks for (the batch pacer sizes each batch within it).
inline constexpr std::size_t CHUNK_BATCH_SIZE = 100;

}  // namespace vesko::sync
