#include "vesko-core/store.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "vesko-core/chunk_files.hpp"
#include "vesko-core/fs.hpp"
#include "vesko-core/home.hpp"

namespace vesko::core {

namespace {

std::string entry_value(const FileEntry& entry) {
  std::string value;
  value.reserve(128);
  json::Writer w(value);
  write_file_entry(w, entry);
  return value;
}

}  // namespace

CoreResult<Store> Store::open_at(const std::filesystem::path& home) {
  std::filesystem::path data_dir = home / DATA_DIR_NAME;
  const std::filesystem::path index = home / INDEX_DB_NAME;
  // A new empty index over stored chunks would make the store look empty and lose every entry
  // for good at the next write.
  if (struct stat st {}; ::lstat(index.c_str(), &st) != 0 && errno == ENOENT && holds_chunk_files(data_dir)) {
    return core_fail(CoreError::storage("the file index " + index.string() + " is missing but " + data_dir.string() +
                                        " holds chunk files"));
  }
  if (auto made = create_dir_all(home, PRIVATE_DIR_MODE); !made)
    return core_fail(CoreError(made.error()));
  if (auto made = create_dir_all(data_dir, PRIVATE_DIR_MODE); !made)
    return core_fail(CoreError(made.error()));
  dravo::Config config;
  config.path(index);
  auto db = config.open();
  if (!db) return core_fail(CoreError(std::move(db.error())));
  // The lock is ours: no other process is writing chunks, so any temporary file is a leftover.
  remove_temp_chunk_files(data_dir);
  return Store(std::move(data_dir), std::move(*db));
}

CoreResult<Store> Store::open() { return open_at(home_dir()); }

CoreResult<std::optional<FileEntry>> Store::get_file(std::string_view path) const {
  auto stored = db_.get(file_key(path));
  if (!stored) return core_fail(CoreError(std::move(stored.error())));
  if (!*stored) return std::optional<FileEntry>();
  auto entry = decode_file_entry((*stored)->bytes());
  if (!entry) return core_fail(std::move(entry.error()));
  return std::optional<FileEntry>(std::move(*entry));
}

CoreResult<void> Store::put_file(const FileEntry& entry) const {
  if (auto r = db_.insert(file_key(entry.path), dravo::IVec(std::string_view(entry_value(entry)))); !r) {
    return core_fail(CoreError(std::move(r.error())));
  }
  if (auto r = db_.flush(); !r) return core_fail(CoreError(std::move(r.error())));
  return {};
}

CoreResult<void> Store::put_files(std::span<const FileEntry> entries, DurabilityBarrier& chunks) const {
  // An entry must never name a chunk that a power cut could take back.
  if (auto s = chunks.sync(); !s) return s;
  for (const FileEntry& entry : entries) {
    if (auto r = db_.insert(file_key(entry.path), dravo::IVec(std::string_view(entry_value(entry)))); !r) {
      return core_fail(CoreError(std::move(r.error())));
    }
  }
  if (auto r = db_.flush(); !r) return core_fail(CoreError(std::move(r.error())));
  return {};
}

CoreResult<std::vector<FileEntry>> Store::list_files() const {
  std::vector<FileEntry> out;
  auto it = db_.scan_prefix(kFileKeyPrefix);
  for (;;) {
    auto next = it.next();
    if (!next) return core_fail(CoreError(std::move(next.error())));
    if (!*next) break;
    auto entry = decode_file_entry((*next)->second.bytes());
    if (!entry) return core_fail(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace vesko::core
