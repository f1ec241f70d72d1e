// StagedChunk: a chunk blob under a temporary name beside its chunk file, written but not yet
// synced, and not yet visible under the chunk's name. Staging costs no disk wait, so a writer can
// stage many chunks and leave the waiting to publish(), on another thread if it likes; a staged
// chunk holds no descriptor meanwhile. Dropped unpublished, it removes its temporary file. Made
// by Store::stage_chunk; one thread at a time uses a value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vesko-core/durability_barrier.hpp"
#include "vesko-core/error.hpp"

namespace vesko::core {

class ChunkWriteOps;

class StagedChunk {
 public:
  StagedChunk(StagedChunk&&) noexcept;
  StagedChunk& operator=(StagedChunk&&) noexcept;
  StagedChunk(const StagedChunk&) = delete;
  StagedChunk& operator=(const StagedChunk&) = delete;
  ~StagedChunk();

  // Syncs the data, moves the file to the chunk's name (unless another writer's copy got there
  // first: that copy stands) and enters the folders in `barrier`. Io on failure, with nothing
  // left under the chunk's name or the temporary one. Once only.
  CoreResult<void> publish(DurabilityBarrier& barrier);

  // publish() for many at once: one sync of the file system that holds them writes all their data
  // (in place of a sync per chunk), then each moves to its name and enters its folders in its own
  // barrier (barriers[i] for chunks[i]). One outcome per chunk, in order: true when this copy
  // became the chunk's file, false when another writer's copy stood there first (two staged
  // copies of one chunk thus give one true); a failed sync fails them all, a failed move only its
  // own. With `settled` (the folders of chunks published before), the same sync makes those
  // folders durable too and leaves it empty; a failed sync leaves it as it was.
  static std::vector<CoreResult<bool>> publish_all(std::span<StagedChunk> chunks,
                                                   std::span<DurabilityBarrier* const> barriers,
                                                   DurabilityBarrier* settled = nullptr);

 private:
  friend struct StagedChunkAccess;
  StagedChunk() = default;
  void discard();
  // The move to the chunk's name, once the data is durable: true when this copy took the name.
  CoreResult<bool> place(DurabilityBarrier& barrier);

  ChunkWriteOps* ops_ = nullptr;  // the system calls used: the system's, or a test's
  // Plain texts: many staged chunks may wait at once, and a path object keeps its components too.
  std::string tmp_, path_;
  std::uint64_t size_ = 0;  // of the blob: a file of another length under the name is replaced
};

}  // namespace vesko::core
