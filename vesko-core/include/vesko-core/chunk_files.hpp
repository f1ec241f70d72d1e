// Chunk files: every blob lives at <data>/<first 2 hex digits>/<64 hex digits> of its hash. A
// name that exists is taken for its chunk and never written again; that is the deduplication.
//
// A chunk file appears under its name only complete and with its data on disk: it is written to
// a temporary name in the same folder, synced (alone, or many at once through their file system)
// and renamed into place. Its folder entry becomes durable when the folder is synced, either at
// once or, batched, at a DurabilityBarrier that the writer calls before it flushes an index
// record naming the chunk. Leftover temporary files (from a crash mid-write) are neither listed
// nor counted.
//
// Every function may run on several threads at once; the only state they share is the
// process-wide record of folder syncs behind DurabilityBarrier.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "vesko-core/chunk.hpp"
#include "vesko-core/error.hpp"

namespace vesko::core {

// <data_dir>/<2 hex>/<64 hex>.
std::filesystem::path chunk_path(const std::filesystem::path& data_dir, const ChunkHash& hash);

// Folders whose new entries must reach the disk before an index record that names their chunks
// is flushed. Collect with write_chunk_file (or StagedChunk::publish), then call sync() right
// before the index write. Thread-safe; one barrier may serve several writers.
//
// Syncs are shared across the whole process: a folder is covered once any sync of it that
// started after the add() has finished, whichever barrier ran it, so writers in one folder wait
// for one sync between them rather than one each.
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
  // sync() as one sync of each file system that holds the folders, whatever their number, with
  // the file system of `also` (an open descriptor) among them, synced through it: for a writer
  // whose own data there must reach the disk by the same sync. `sync_fs` syncs the file system of
  // a descriptor (0, or -1 with errno). On failure everything stays pending.
  CoreResult<void> sync_file_systems_with(int also, const std::function<int(int)>& sync_fs);
  bool empty() const;
  // Takes over everything `other` still has to sync, leaving it empty. Neither may be in use
  // by another thread meanwhile.
  void take(DurabilityBarrier& other);

 private:
  // Paths as plain texts: every file in flight holds a barrier, and a path object keeps its
  // components too.
  struct Pending {
    std::uint64_t ticket;               // syncs of the folder started before the add
    std::vector<std::string> entries;   // children known durable once it is synced
  };
  void add_locked(const std::filesystem::path& dir, const std::filesystem::path* child);
  CoreResult<void> sync_file_systems_locked(int also, const std::function<int(int)>& sync_fs);

  mutable std::mutex mu_;  // guards dirs_
  std::map<std::string, Pending> dirs_;
};

// A blob under a temporary name beside its chunk file: written but not yet synced, and not yet
// visible under the chunk's name. Staging costs no disk wait, so a writer can stage many chunks
// and leave the waiting to publish(), on another thread if it likes; it holds no descriptor
// meanwhile. Dropped unpublished, it removes its temporary file.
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

  void* ops_ = nullptr;  // the system calls used, a seam for tests
  // Plain texts: many staged chunks may wait at once, and a path object keeps its components too.
  std::string tmp_, path_;
  std::uint64_t size_ = 0;  // of the blob: a file of another length under the name is replaced
};

// Writes the blob to a temporary file beside `path` unless a file of the blob's length stands
// under `path` (whatever its content: it stands for the chunk; one of another length is damaged
// and publish() replaces it). Creates the parent folders as needed. When an
// entry exists, nothing is written, the folders go into `barrier` (the entry may still be
// waiting for another writer's sync) and the result is empty. Failures are Io and leave nothing.
CoreResult<std::optional<StagedChunk>> stage_chunk_file(const std::filesystem::path& path,
                                                        std::span<const std::uint8_t> blob,
                                                        DurabilityBarrier& barrier);

// stage_chunk_file, then publish: the blob stands under `path` complete and synced when this
// returns (a link there that leads nowhere is replaced, never written through); its folders are
// in `barrier`.
CoreResult<void> write_chunk_file(const std::filesystem::path& path,
                                  std::span<const std::uint8_t> blob, DurabilityBarrier& barrier);
// The same, with the folders synced before it returns.
CoreResult<void> write_chunk_file(const std::filesystem::path& path,
                                  std::span<const std::uint8_t> blob);

// The whole file. ChunkNotFound (with the path's last component) when nothing can be found at
// `path`; Io when what is there cannot be read (a folder, no permission).
CoreResult<std::vector<std::uint8_t>> read_chunk_file(const std::filesystem::path& path);
// The same into `out`, whose memory is reused (its old content is dropped); on failure `out`
// is left empty with its memory kept.
CoreResult<void> read_chunk_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out);

// The hashes present, lazily, in the file system's order. Only subfolders of the data folder
// (by their own type: a link to a folder is not one) are looked into, and in them only names of
// exactly 64 hex digits, of either case, yield. Subfolders that cannot be opened are skipped.
class ChunkList {
 public:
  ChunkList(ChunkList&&) noexcept;
  ChunkList& operator=(ChunkList&&) noexcept;
  ~ChunkList();

  std::optional<ChunkHash> next();

  class iterator {
   public:
    using value_type = ChunkHash;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(ChunkList* list) : list_(list) { ++*this; }
    const ChunkHash& operator*() const { return *current_; }
    iterator& operator++() {
      current_ = list_->next();
      if (!current_) list_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& o) const { return list_ == o.list_; }

   private:
    ChunkList* list_ = nullptr;
    std::optional<ChunkHash> current_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  friend CoreResult<ChunkList> list_chunks(const std::filesystem::path& data_dir);
  ChunkList(DIR* top, std::filesystem::path data_dir);
  void close_sub();

  DIR* top_ = nullptr;
  DIR* sub_ = nullptr;
  std::filesystem::path data_dir_;
};

// Io only when the data folder cannot be opened.
CoreResult<ChunkList> list_chunks(const std::filesystem::path& data_dir);

// Whether the data folder holds anything a chunk could be (leftover temporary files aside): a
// folder that cannot be listed counts as holding chunks, since refusing is the safe side.
bool holds_chunk_files(const std::filesystem::path& data_dir);

// Creates every subfolder a chunk can go into that is missing, best effort: a folder that cannot
// be made is left to the chunk write that needs it, which reports the failure. Writers running at
// once then never make folders: each mkdir holds the data folder locked against every lookup in it.
void make_chunk_folders(const std::filesystem::path& data_dir);

// Removes the temporary files that interrupted chunk writes left in the data folder's subfolders;
// nothing else. Only for the holder of the store's lock: another writer's files would be live.
void remove_temp_chunk_files(const std::filesystem::path& data_dir);

// Entries in all subfolders of the data folder, whatever their names (temporary files aside).
// Io when the data folder or any subfolder cannot be opened.
CoreResult<std::uint64_t> count_chunks(const std::filesystem::path& data_dir);

// What the chunk folder holds, as `status` shows it.
struct ChunkUsage {
  std::uint64_t count = 0;  // count_chunks, or 0 when it fails
  std::uint64_t bytes = 0;  // the sizes of the counted entries, links not followed; a subfolder
                            // or entry that cannot be read adds nothing
};
ChunkUsage chunk_folder_usage(const std::filesystem::path& data_dir);

}  // namespace vesko::core
