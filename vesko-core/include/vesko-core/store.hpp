// The local store: everything of a node on disk below its home folder. It owns the chunk folder
// (<home>/data, one file per chunk blob, named by its hash) and the file index (the database at
// <home>/index.db, one FileEntry per recorded path), and the order between them: the chunks an
// entry names are durable before the entry is stored. Nobody else builds a chunk path or reaches
// the database behind it.
//
// A Store is a cheap, copyable value; copies share one open database, which closes (flushing and
// releasing its folder lock) when the last copy goes. Every operation may be called from several
// threads at once: the database does its own locking and the store adds none.
//
// Every index failure names the index folder and says whether anything in it was changed; the
// engine's own text is its cause.
#pragma once

#include <cstdint>
#include <dravo/dravo.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "vesko-core/chunk.hpp"
#include "vesko-core/chunk_list.hpp"
#include "vesko-core/durability_barrier.hpp"
#include "vesko-core/error.hpp"
#include "vesko-core/file_entry.hpp"
#include "vesko-core/file_state.hpp"
#include "vesko-core/index_damage.hpp"
#include "vesko-core/secret.hpp"
#include "vesko-core/staged_chunk.hpp"

namespace vesko::core {

class Store {
 public:
  // For writing: creates <home>/data when missing, then opens the database at <home>/index.db
  // with the engine's default settings but for a page cache of a fixed, small budget. An index
  // that a listing cannot read whole is refused before anything is written
  // (IndexDamage::error), so that no write builds on it.
  // Both opens refuse, with Storage, an index folder that is missing or holds no database while
  // the chunk folder holds chunks: an empty index would hide them. While another process holds
  // the database for writing, or (for this open) for reading, the open fails with StoreInUse.
  static CoreResult<Store> open_at(const std::filesystem::path& home);
  // For reading only: creates, truncates and writes no file (neither the chunk folder nor
  // anything of the database), under a shared lock that writers' exclusive one excludes, so it
  // works on a read-only mount, a full disk and a store the user may read but not write. A home
  // without a database (and without chunks) opens as an empty store. Writes to the index fail.
  static CoreResult<Store> open_read_only_at(const std::filesystem::path& home);
  // The same in home_dir().
  static CoreResult<Store> open();
  static CoreResult<Store> open_read_only();

  // Whether the chunk folder of `home` holds anything a chunk could be (leftover temporary files
  // aside); one that cannot be listed counts as holding chunks, since refusing is the safe side.
  // Opens nothing else: for init, which must not replace the key those chunks need.
  static bool holds_chunks_at(const std::filesystem::path& home);
  // Creates the chunk folder of `home`, and `home`, where missing (private to the user).
  static base::IoStatus create_chunk_folder_at(const std::filesystem::path& home);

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
  // Makes every folder a chunk can go into ahead of many writers, so that writers running at
  // once never make folders (each mkdir holds the chunk folder locked against every lookup in
  // it). Best effort: a folder that cannot be made is left to the write that needs it.
  void make_chunk_folders() const;
  // The stored blob: ChunkNotFound when absent, Io when it cannot be read.
  CoreResult<std::vector<std::uint8_t>> read_chunk(const ChunkHash& hash) const;
  // The same into `out`, whose memory is reused; on failure `out` is left empty.
  CoreResult<void> read_chunk(const ChunkHash& hash, std::vector<std::uint8_t>& out) const;
  // The hashes present, lazily; Io only when the chunk folder cannot be opened.
  CoreResult<ChunkList> list_chunks() const;
  ChunkUsage chunk_usage() const;

  // ---- index ----

  // The entry recorded under `path`, if any. Database, Serialization.
  CoreResult<std::optional<FileEntry>> get_file(std::string_view path) const;
  // Syncs `chunks` (the folders of the chunks the entries name), then inserts every entry and
  // flushes once: on success all of them are durable and name only durable chunks. The first
  // failure ends the call; entries inserted before it may become durable later all the same.
  // These are this node's own entries: a sync mark under the same path stops counting.
  CoreResult<void> put_files(std::span<const FileEntry> entries, DurabilityBarrier& chunks) const;
  // The same, with beside each entry what the backup saw of its file (none: the path's record
  // stays as it was), stored under the same flush (see file_state.hpp).
  CoreResult<void> put_files(std::span<const FileEntry> entries,
                             std::span<const std::optional<FileSeen>> seen,
                             DurabilityBarrier& chunks) const;
  // put_files of one entry, under "file:" + its path.
  CoreResult<void> put_file(const FileEntry& entry, DurabilityBarrier& chunks) const {
    return put_files(std::span<const FileEntry>(&entry, 1), chunks);
  }
  // As put_files, for entries another node sent (sync): each that carries no proof (see
  // entry_origin.hpp) is also marked, under a key of its own that no listing sees, as applied by
  // sync, so that restore can tell it from this node's own entries. Entries and marks go in with
  // the same one flush.
  CoreResult<void> put_peer_files(std::span<const FileEntry> entries,
                                  DurabilityBarrier& chunks) const;
  // Whether `entry` is what sync applied under its path: a mark stands there and was made for
  // this very record (a later write of another record under the path is not sync's).
  CoreResult<bool> applied_by_sync(const FileEntry& entry) const;
  // Every entry it can read, in key order. Pages of the index that cannot be read and values
  // that do not decode are passed over and recorded in `damage` (which it resets first); only a
  // failure that stops the scan itself fails the call (Database).
  CoreResult<std::vector<FileEntry>> list_files(IndexDamage& damage) const;
  // The entry under `path` when the file whose state is `now` is the one this node's last backup
  // of the path read and recorded that entry for (unchanged_since), and every chunk it names is
  // present: the entry as it stands, to be taken without reading the file. None otherwise, also
  // when a record or the entry cannot be read (the file is then read again, and both rewritten).
  std::optional<FileEntry> unchanged_entry(std::string_view path, const FileState& now) const;
  // What the last backup recorded of the file under `path`. Database.
  CoreResult<std::optional<SeenRecord>> get_seen(std::string_view path) const;
  // Every entry, in key order, or the failure: damage fails the whole call with its error.
  CoreResult<std::vector<FileEntry>> list_files() const;

 private:
  Store(std::filesystem::path data_dir, std::filesystem::path index, std::optional<dravo::Db> db,
        bool read_only)
      : data_dir_(std::move(data_dir)),
        index_(std::move(index)),
        db_(std::move(db)),
        read_only_(read_only) {}

  static CoreResult<Store> open_home(const std::filesystem::path& home, bool read_only);
  // Every "file:" record, decoded, to `keep`; what cannot be read goes into `damage`.
  CoreResult<void> scan_files(IndexDamage& damage,
                              const std::function<void(FileEntry&&)>& keep) const;
  // Fails with the damage's error when the listing would pass anything over; keeps no entry.
  CoreResult<void> check_index() const;
  CoreResult<void> check_writable() const;

  std::filesystem::path chunk_file(const ChunkHash& hash) const;
  CoreResult<void> insert_files(std::span<const FileEntry> entries,
                                std::span<const std::optional<FileSeen>> seen,
                                DurabilityBarrier& chunks, bool from_peer) const;

  std::filesystem::path data_dir_;
  std::filesystem::path index_;
  std::optional<dravo::Db> db_;  // none: a read-only store of a home that has no database yet
  bool read_only_;
};

// The plain bytes of one chunk: ChunkNotFound when its file is absent, Io when it cannot be read,
// Crypto when it does not decode. Sizes are not compared with any ChunkRef.
CoreResult<std::vector<std::uint8_t>> load_chunk(const Store& store, const ChunkHash& hash,
                                                 const MasterKey& master_key);

}  // namespace vesko::core
