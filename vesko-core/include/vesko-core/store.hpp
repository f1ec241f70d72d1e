// The local store: the chunk folder and the file index database.
//
// A Store is a cheap, copyable value; copies share one open database, which closes (flushing and
// releasing its folder lock) when the last copy goes. Every operation may be called from several
// threads at once: the database does its own locking and the store adds none.
#pragma once

#include <dravo/dravo.hpp>

#include <filesystem>
#include <vector>

#include "vesko-core/error.hpp"
#include "vesko-core/file_entry.hpp"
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

  // Inserts the entry under "file:" + path and flushes, so it is durable on return. The caller
  // makes sure every chunk the entry names is durable before.
  CoreResult<void> put_file(const FileEntry& entry) const;

  // Every entry, in key order; the first failure fails the whole call.
  CoreResult<std::vector<FileEntry>> list_files() const;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const dravo::Db& db() const { return db_; }

 private:
  Store(std::filesystem::path data_dir, dravo::Db db) : data_dir_(std::move(data_dir)), db_(std::move(db)) {}

  std::filesystem::path data_dir_;
  dravo::Db db_;
};

// The plain bytes of one chunk: ChunkNotFound when its file is absent, Io when it cannot be read,
// Crypto when it does not decode. Sizes are not compared with any ChunkRef.
CoreResult<std::vector<std::uint8_t>> load_chunk(const Store& store, const ChunkHash& hash,
                                                 const MasterKey& master_key);

}  // namespace vesko::core
