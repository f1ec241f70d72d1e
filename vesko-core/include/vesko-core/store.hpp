// The local store: everything of a node on disk below its home folder. It owns the chunk folder
// (<home>/data, one file per chunk blob, named by its hash) and the file index (the database at
// <home>/index.db, one FileEntry per recorded path), and the order between them: the chunks an
// entry names are durable before the entry is stored. Nobody else builds a chunk path or reaches
// the database behind it.
//
// A Store is a cheap, copyable value; copies share one open database, which closes (flushing and
// releasing its folder lock) when the last copy goes. Every operation may be called from several
// threads at once: the database does its own locking and the store adds none.
#pragma once

#include <dravo/dravo.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vesko-core/chunk_files.hpp"
#include "vesko-core/error.hpp"
#include "vesko-core/file_entry.hpp"
#include "vesko-core/file_state.hpp"
#include "vesko-core/secret.hpp"

namespace vesko::core {

class Store {
 public:
  // Creates <home>/data when missing, then opens the database at <home>/index.db with the
  // engine's default settings. While one process holds the database, another's open fails with
  // Database.
  static CoreResult<Store> open_at(const std::filesystem::path& home);
  // The same in home_dir().
  static CoreResult<Store> open();

  // ---- chunks ----

  // A file stands under the chunk's name (following links).
  bool has_chunk(const ChunkHash& hash) const;
  // The blob under a temporary name beside the chunk's file, for publishing later (possibly on
  // another thread); empty when the chunk is present already. Either way the chunk's folders go
  // into `barrier`. Io on failure, leaving nothing.
  CoreResult<std::optional<StagedChunk>> stage_chunk(const ChunkHash& hash,
                                                     std::span<const std::uint8_t> blob,
                                                     DurabilityBarrier& barrier) const;
  // Staged and published at once: the blob stands complete under its name on return (or the
  // copy that was there stays), its folders in `barrier`.
  CoreResult<void> write_chunk(const ChunkHash& hash, std::span<const std::uint8_t> blob,
                               DurabilityBarrier& barrier) const;
  // The same, with the folders synced before it returns.
  CoreResult<void> write_chunk(const ChunkHash& hash, std::span<const std::uint8_t> blob) const;
  // Makes the folders chunks go into ahead of many writers (see make_chunk_folders); best effort.
  void make_chunk_folders() const;
  // The stored blob: ChunkNotFound when absent, Io when it cannot be read.
  CoreResult<std::vector<std::uint8_t>> read_chunk(const ChunkHash& hash) const;
  // The hashes present, lazily; Io only when the chunk folder cannot be opened.
  CoreResult<ChunkList> list_chunks() const;
  ChunkUsage chunk_usage() const;

  // ---- index ----

  // The entry recorded under `path`, if any. Database, Serialization.
  CoreResult<std::optional<FileEntry>> get_file(std::string_view path) const;
  // Inserts the entry under "file:" + path and flushes, so it is durable on return. The caller
  // makes sure every chunk the entry names is durable before.
  CoreResult<void> put_file(const FileEntry& entry) const;
  // Syncs `chunks` (the folders of the chunks the entries name), then inserts every entry and
  // flushes once: on success all of them are durable and name only durable chunks. The first
  // failure ends the call; entries inserted before it may become durable later all the same.
  CoreResult<void> put_files(std::span<const FileEntry> entries, DurabilityBarrier& chunks) const;
  // The same, with beside each entry what the backup saw of its file (none: the path's record
  // stays as it was), stored under the same flush (see file_state.hpp).
  CoreResult<void> put_files(std::span<const FileEntry> entries, std::span<const std::optional<FileSeen>> seen,
                             DurabilityBarrier& chunks) const;
  CoreResult<void> put_file(const FileEntry& entry, DurabilityBarrier& chunks) const {
    return put_files(std::span<const FileEntry>(&entry, 1), chunks);
  }
  // The entry under `path` when the file whose state is `now` is the one this node's last backup
  // of the path read and recorded that entry for (unchanged_since), and every chunk it names is
  // present: the entry as it stands, to be taken without reading the file. None otherwise, also
  // when a record or the entry cannot be read (the file is then read again, and both rewritten).
  std::optional<FileEntry> unchanged_entry(std::string_view path, const FileState& now) const;
  // What the last backup recorded of the file under `path`. Database.
  CoreResult<std::optional<SeenRecord>> get_seen(std::string_view path) const;
  // Every entry, in key order; the first failure fails the whole call.
  CoreResult<std::vector<FileEntry>> list_files() const;

 private:
  Store(std::filesystem::path data_dir, dravo::Db db) : data_dir_(std::move(data_dir)), db_(std::move(db)) {}

  std::filesystem::path chunk_file(const ChunkHash& hash) const { return chunk_path(data_dir_, hash); }

  std::filesystem::path data_dir_;
  dravo::Db db_;
};

// The plain bytes of one chunk: ChunkNotFound when its file is absent, Io when it cannot be read,
// Crypto when it does not decode. Sizes are not compared with any ChunkRef.
CoreResult<std::vector<std::uint8_t>> load_chunk(const Store& store, const ChunkHash& hash,
                                                 const MasterKey& master_key);

}  // namespace vesko::core
