#include "vesko-core/store.hpp"

#include <sys/stat.h>

#include <blake3/blake3.hpp>
#include <cerrno>

#include "vesko-core/chunk_files.hpp"
#include "vesko-core/entry_origin.hpp"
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

// Marks of entries that sync applied: the path after this prefix, the BLAKE3 of the entry value
// it was applied with. Only ever got by key, never listed.
constexpr std::string_view kSyncMarkPrefix = "sync-applied:";

std::string sync_mark_key(std::string_view path) {
  std::string key;
  key.reserve(kSyncMarkPrefix.size() + path.size());
  key += kSyncMarkPrefix;
  key += path;
  return key;
}

dravo::IVec sync_mark(std::string_view value) {
  const auto digest =
      blake3::hash({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
  return dravo::IVec(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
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
  if (auto made = create_dir_all(data_dir); !made) return core_fail(CoreError(made.error()));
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
  DurabilityBarrier none;
  return put_files(std::span<const FileEntry>(&entry, 1), none);
}

CoreResult<void> Store::put_files(std::span<const FileEntry> entries, DurabilityBarrier& chunks) const {
  return insert_files(entries, chunks, false);
}

CoreResult<void> Store::put_peer_files(std::span<const FileEntry> entries,
                                       DurabilityBarrier& chunks) const {
  return insert_files(entries, chunks, true);
}

CoreResult<void> Store::insert_files(std::span<const FileEntry> entries, DurabilityBarrier& chunks,
                                     bool from_peer) const {
  // An entry must never name a chunk that a power cut could take back.
  if (auto s = chunks.sync(); !s) return s;
  const auto failed = [](dravo::Error e) { return core_fail(CoreError(std::move(e))); };
  for (const FileEntry& entry : entries) {
    const std::string value = entry_value(entry);
    if (auto r = db_.insert(file_key(entry.path), dravo::IVec(std::string_view(value))); !r)
      return failed(std::move(r.error()));
    if (from_peer) {
      // An entry with a proof is told apart by its proof alone.
      if (carries_proof(entry)) continue;
      if (auto r = db_.insert(sync_mark_key(entry.path), sync_mark(value)); !r)
        return failed(std::move(r.error()));
    } else if (entry.chunks.empty()) {
      // An entry with chunks carries its own proof; one without could match what sync applied.
      const std::string key = sync_mark_key(entry.path);
      auto mark = db_.get(key);
      if (!mark) return failed(std::move(mark.error()));
      if (*mark && (*mark)->size() != 0) {
        if (auto r = db_.insert(key, dravo::IVec(std::string_view())); !r)
          return failed(std::move(r.error()));
      }
    }
  }
  if (auto r = db_.flush(); !r) return failed(std::move(r.error()));
  return {};
}

CoreResult<bool> Store::applied_by_sync(const FileEntry& entry) const {
  auto mark = db_.get(sync_mark_key(entry.path));
  if (!mark) return core_fail(CoreError(std::move(mark.error())));
  if (!*mark || (*mark)->size() == 0) return false;
  return **mark == sync_mark(entry_value(entry));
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
