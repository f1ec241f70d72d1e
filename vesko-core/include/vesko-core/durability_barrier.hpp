// DurabilityBarrier: the folders whose new entries must reach the disk before an index record
// that names their chunks is flushed. Chunk writes (see staged_chunk.hpp) add to it; the writer
// calls sync() right before the index write. Thread-safe; one barrier may serve several writers.
//
// Syncs are shared across the whole process: a folder is covered once any sync of it that
// started after the add() has finished, whichever barrier ran it, so writers in one folder wait
// for one sync between them rather than one each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vesko-core/error.hpp"

namespace vesko::core {

class DurabilityBarrier {
 public:
  // New entries in `dir` must be durable.
  void add(const std::filesystem::path& dir);
  // The entry of `dir` in its parent folder must be durable; nothing to do once this process has
  // seen it so.
  void add_entry(const std::filesystem::path& dir);
  // Syncs every folder added so far: one by one when they are few, else each file system that
  // holds them once. On failure the unsynced folders stay pending and the error is Io; nothing
  // may then be recorded as durable.
  CoreResult<void> sync();
  bool empty() const;
  // Takes over everything `other` still has to sync, leaving it empty. Neither may be in use
  // by another thread meanwhile.
  void take(DurabilityBarrier& other);

 private:
  friend class StagedChunk;

  // Paths as plain texts: every file in flight holds a barrier, and a path object keeps its
  // components too.
  struct Pending {
    std::uint64_t ticket;              // syncs of the folder started before the add
    std::vector<std::string> entries;  // children known durable once it is synced
  };
  void add_locked(const std::filesystem::path& dir, const std::filesystem::path* child);
  // sync() as one sync of each file system that holds the folders, whatever their number, with
  // the file system of `also` (an open descriptor) among them, synced through it: for a writer
  // whose own data there must reach the disk by the same sync. `sync_fs` syncs the file system of
  // a descriptor (0, or -1 with errno). On failure everything stays pending.
  CoreResult<void> sync_file_systems_with(int also, const std::function<int(int)>& sync_fs);
  CoreResult<void> sync_file_systems_locked(int also, const std::function<int(int)>& sync_fs);

  mutable std::mutex mu_;                // guards dirs_
  std::map<std::string, Pending> dirs_;  // guarded by mu_
};

}  // namespace vesko::core
