// Chunk files: every blob lives at <data>/<first 2 hex digits>/<64 hex digits> of its hash. A
// name that exists is taken for its chunk and never written again; that is the deduplication.
//
// A chunk file appears under its name only complete and with its data on disk: it is written to
// a temporary name in the same folder, synced and renamed into place. Its folder entry becomes
// durable when the folder is synced, either at once or, batched, at a DurabilityBarrier that the
// writer calls before it flushes an index record naming the chunk. Leftover temporary files
// (from a crash mid-write) are neither listed nor counted.
//
// No state and no locks: every function may run on several threads at once.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "vesko-core/chunk.hpp"
#include "vesko-core/error.hpp"

namespace vesko::core {

// <data_dir>/<2 hex>/<64 hex>.
std::filesystem::path chunk_path(const std::filesystem::path& data_dir, const ChunkHash& hash);

// Folders whose new entries must reach the disk before an index record that names their chunks
// is flushed. Collect with write_chunk_file, then call sync() right before the index write.
// Thread-safe; one barrier may serve several writers.
class DurabilityBarrier {
 public:
  void add(const std::filesystem::path& dir);
  // Syncs every folder added so far, each once. On failure the unsynced folders stay pending
  // and the error is Io; nothing may then be recorded as durable.
  CoreResult<void> sync();
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::set<std::filesystem::path> dirs_;
};

// Writes the blob unless an entry exists under `path` (any entry, any content: it stands for the
// chunk; a link that leads nowhere is replaced, never written through). The parent folders are
// created as needed. Either way the chunk's folder and its parent go into `barrier`, because an
// entry found here may still be waiting for another writer's sync. Failures are Io, and leave
// nothing under `path`.
CoreResult<void> write_chunk_file(const std::filesystem::path& path,
                                  std::span<const std::uint8_t> blob, DurabilityBarrier& barrier);
// The same, with the folders synced before it returns.
CoreResult<void> write_chunk_file(const std::filesystem::path& path,
                                  std::span<const std::uint8_t> blob);

// The whole file. ChunkNotFound (with the path's last component) when nothing can be found at
// `path`; Io when what is there cannot be read (a folder, no permission).
CoreResult<std::vector<std::uint8_t>> read_chunk_file(const std::filesystem::path& path);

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

// Entries in all subfolders of the data folder, whatever their names (temporary files aside).
// Io when the data folder or any subfolder cannot be opened.
CoreResult<std::uint64_t> count_chunks(const std::filesystem::path& data_dir);

}  // namespace vesko::core
