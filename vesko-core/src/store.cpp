#include "vesko-core/store.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <blake3/blake3.hpp>
#include <cerrno>
#include <functional>

#include "chunk_files.hpp"
#include "vesko-core/entry_origin.hpp"
#include "vesko-core/fs.hpp"
#include "vesko-core/home.hpp"

namespace vesko::core {

namespace {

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

// What the index folder holds, before any engine opens it. A folder whose "db" is gone or empty
// holds no database: the engine writes its first records at the open that makes "db".
enum class IndexFolder { Missing, NoDatabase, Present };

IndexFolder index_folder(const std::filesystem::path& index) {
  struct stat st {};
  if (::lstat(index.c_str(), &st) != 0)
    return errno == ENOENT ? IndexFolder::Missing : IndexFolder::Present;
  if (!S_ISDIR(st.st_mode)) return IndexFolder::Present;  // the engine says what is wrong with it
  if (::stat((index / "db").c_str(), &st) != 0)
    return errno == ENOENT ? IndexFolder::NoDatabase : IndexFolder::Present;
  return st.st_size == 0 ? IndexFolder::NoDatabase : IndexFolder::Present;
}

CoreError no_index(IndexFolder folder, const std::filesystem::path& index,
                   const std::filesystem::path& data_dir) {
  return CoreError::storage(
      "the file index " + index.string() +
      (folder == IndexFolder::Missing ? " is missing" : " holds no database") + " but " +
      data_dir.string() + " holds chunk files; nothing was changed");
}

// The engine's read-only open says NotFound for a folder without a database in it.
bool holds_no_database(const dravo::Error& e) {
  return e.io_error() != nullptr && e.io_error()->kind() == base::IoErrorKind::NotFound;
}

// The engine's lock refusal, as its interface words it.
bool is_lock_refusal(const dravo::Error& e) {
  return e.io_error() != nullptr &&
         e.io_error()->display().starts_with("could not acquire lock on ");
}

// A reading open writes nothing; a writing one that fails has changed no entry (at most the
// engine's own files around them, as its open does).
CoreError open_failure(dravo::Error e, const std::filesystem::path& home,
                       const std::filesystem::path& index, bool read_only) {
  if (is_lock_refusal(e)) return CoreError::store_in_use(home.string());
  const std::optional<std::string> place = dravo::corruption_place(e);
  return CoreError(std::move(e))
      .within("the file index " + index.string() + " could not be opened" +
              (place ? ": it is damaged at " + *place : "") +
              (read_only ? "; nothing in it was changed" : "; no entry in it was changed"));
}

// The engine's page cache for the index, a fixed budget: its default (a gigabyte) holds a large
// index whole, so that a backup's memory would grow with every file recorded. A backup reads and
// writes the index in the walk's order, folder by folder, so a small cache serves it as well.
constexpr std::uint64_t INDEX_CACHE_BYTES = std::uint64_t{16} << 20;

tl::expected<dravo::Db, dravo::Error> open_engine(const std::filesystem::path& index,
                                                  bool read_only) {
  dravo::Config config;
  config.path(index);
  config.read_only(read_only);
  config.cache_capacity(INDEX_CACHE_BYTES);
  return config.open();
}

// The path of an index key; `fallback` for a bound outside the "file:" keys.
std::optional<std::string> path_of_key(const dravo::IVec& key,
                                       std::optional<std::string> fallback) {
  const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
  if (!k.starts_with(kFileKeyPrefix)) return fallback;
  return std::string(k.substr(kFileKeyPrefix.size()));
}

std::string read_failure(const std::filesystem::path& index) {
  return "the file index " + index.string() + " could not be read; nothing in it was changed";
}

std::string insert_failure(const std::filesystem::path& index) {
  return "the file index " + index.string() +
         " could not store an entry; the entries stored before it stay";
}

std::string flush_failure(const std::filesystem::path& index) {
  return "the file index " + index.string() +
         " could not make its new entries durable; they are stored but a crash may lose them";
}

}  // namespace

bool Store::holds_chunks_at(const std::filesystem::path& home) {
  return holds_chunk_files(data_path(home));
}

base::IoStatus Store::create_chunk_folder_at(const std::filesystem::path& home) {
  return create_dir_all(data_path(home), kPrivateDirMode);
}

CoreResult<Store> Store::open_home(const std::filesystem::path& home, bool read_only) {
  std::filesystem::path data_dir = data_path(home);
  std::filesystem::path index = index_path(home);
  // A new empty index over stored chunks would make the store look empty and lose every entry
  // for good at the next write.
  const IndexFolder folder = index_folder(index);
  if (folder != IndexFolder::Present && holds_chunk_files(data_dir))
    return core_fail(no_index(folder, index, data_dir));
  if (read_only) {
    if (folder != IndexFolder::Present)
      return Store(std::move(data_dir), std::move(index), std::nullopt, true);
    auto db = open_engine(index, true);
    if (db) return Store(std::move(data_dir), std::move(index), std::move(*db), true);
    if (!holds_no_database(db.error()))
      return core_fail(open_failure(std::move(db.error()), home, index, true));
    if (holds_chunk_files(data_dir))
      return core_fail(no_index(IndexFolder::NoDatabase, index, data_dir));
    return Store(std::move(data_dir), std::move(index), std::nullopt, true);
  }
  if (folder == IndexFolder::Present) {
    // Read first, under the shared lock: a damaged index is refused before the writing open,
    // which writes at once.
    auto reader = open_read_only_at(home);
    if (!reader) return core_fail(std::move(reader.error()));
    if (auto sound = reader->check_index(); !sound) return core_fail(std::move(sound.error()));
  }
  // The check's pages are all freed by now; given back to the system, they do not add their peak
  // to that of the command's workers, which allocate from pools of their own.
  ::malloc_trim(0);
  if (auto made = create_dir_all(home, kPrivateDirMode); !made)
    return core_fail(CoreError(made.error()));
  if (auto made = create_dir_all(data_dir, kPrivateDirMode); !made)
    return core_fail(CoreError(made.error()));
  auto db = open_engine(index, false);
  if (!db) return core_fail(open_failure(std::move(db.error()), home, index, false));
  // The lock is ours: no other process is writing chunks, so any temporary file is a leftover.
  remove_temp_chunk_files(data_dir);
  return Store(std::move(data_dir), std::move(index), std::move(*db), false);
}

CoreResult<Store> Store::open_at(const std::filesystem::path& home) {
  return open_home(home, false);
}
CoreResult<Store> Store::open_read_only_at(const std::filesystem::path& home) {
  return open_home(home, true);
}
CoreResult<Store> Store::open() { return open_at(home_dir()); }
CoreResult<Store> Store::open_read_only() { return open_read_only_at(home_dir()); }

CoreResult<void> Store::check_writable() const {
  if (read_only_) {
    return core_fail(CoreError::storage("the file index " + index_.string() +
                                        " was opened for reading only; nothing in it was changed"));
  }
  return {};
}

CoreResult<std::optional<FileEntry>> Store::get_file(std::string_view path) const {
  if (!db_) return std::optional<FileEntry>();
  auto stored = db_->get(file_key(path));
  if (!stored) return core_fail(CoreError(std::move(stored.error())).within(read_failure(index_)));
  if (!*stored) return std::optional<FileEntry>();
  auto entry = decode_file_entry((*stored)->bytes());
  if (!entry) return core_fail(std::move(entry.error()).within(read_failure(index_)));
  return std::optional<FileEntry>(std::move(*entry));
}

CoreResult<void> Store::put_files(std::span<const FileEntry> entries,
                                  DurabilityBarrier& chunks) const {
  return insert_files(entries, {}, chunks, false);
}

CoreResult<void> Store::put_files(std::span<const FileEntry> entries,
                                  std::span<const std::optional<FileSeen>> seen,
                                  DurabilityBarrier& chunks) const {
  return insert_files(entries, seen, chunks, false);
}

CoreResult<void> Store::put_peer_files(std::span<const FileEntry> entries,
                                       DurabilityBarrier& chunks) const {
  return insert_files(entries, {}, chunks, true);
}

CoreResult<void> Store::insert_files(std::span<const FileEntry> entries,
                                     std::span<const std::optional<FileSeen>> seen,
                                     DurabilityBarrier& chunks, bool from_peer) const {
  if (auto w = check_writable(); !w) return w;
  // An entry must never name a chunk that a power cut could take back.
  if (auto s = chunks.sync(); !s) return s;
  const auto failed = [&](dravo::Error e) {
    return core_fail(CoreError(std::move(e)).within(insert_failure(index_)));
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FileEntry& entry = entries[i];
    const std::string value = encode_file_entry(entry);
    // The seen record goes in after its entry: should the insert between them fail, the old
    // record names the old entry's digest and takes nothing.
    if (auto r = db_->insert(file_key(entry.path), dravo::IVec(std::string_view(value))); !r)
      return failed(std::move(r.error()));
    if (from_peer) {
      // An entry with a proof is told apart by its proof alone.
      if (carries_proof(entry)) continue;
      if (auto r = db_->insert(sync_mark_key(entry.path), sync_mark(value)); !r)
        return failed(std::move(r.error()));
      continue;
    }
    if (entry.chunks.empty()) {
      // An entry with chunks carries its own proof; one without could match what sync applied.
      const std::string key = sync_mark_key(entry.path);
      auto mark = db_->get(key);
      if (!mark) return failed(std::move(mark.error()));
      if (*mark && (*mark)->size() != 0) {
        if (auto r = db_->insert(key, dravo::IVec(std::string_view())); !r)
          return failed(std::move(r.error()));
      }
    }
    if (i >= seen.size() || !seen[i]) continue;
    const SeenRecord record{
        *seen[i],
        entry_digest(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()))};
    if (auto r = db_->insert(seen_key(entry.path),
                             dravo::IVec(std::string_view(encode_seen_record(record))));
        !r)
      return failed(std::move(r.error()));
  }
  if (auto r = db_->flush(); !r)
    return core_fail(CoreError(std::move(r.error())).within(flush_failure(index_)));
  return {};
}

CoreResult<std::optional<SeenRecord>> Store::get_seen(std::string_view path) const {
  if (!db_) return std::optional<SeenRecord>();
  auto stored = db_->get(seen_key(path));
  if (!stored) return core_fail(CoreError(std::move(stored.error())).within(read_failure(index_)));
  if (!*stored) return std::optional<SeenRecord>();
  return decode_seen_record((*stored)->bytes());
}

std::optional<FileEntry> Store::unchanged_entry(std::string_view path, const FileState& now) const {
  if (!db_) return std::nullopt;
  auto record = get_seen(path);
  if (!record || !*record || !unchanged_since((*record)->seen, now)) return std::nullopt;
  auto stored = db_->get(file_key(path));
  if (!stored || !*stored) return std::nullopt;
  // The entry may have been replaced since (by a sync, say): only the one this record went with
  // stands for the file.
  if (entry_digest((*stored)->bytes()) != (*record)->entry) return std::nullopt;
  auto entry = decode_file_entry((*stored)->bytes());
  if (!entry) return std::nullopt;
  for (std::size_t i = 0; i < entry->chunks.size(); ++i) {
    const ChunkRef& c = entry->chunks[i];
    if (i > 0 && c.hash == entry->chunks[i - 1].hash)
      continue;  // runs of one chunk: looked up once
    // A file of another length is damaged: reading the file again replaces it.
    struct stat st {};
    if (::stat(chunk_file(c.hash).c_str(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != c.size)
      return std::nullopt;
  }
  return std::optional<FileEntry>(std::move(*entry));
}

CoreResult<void> Store::scan_files(IndexDamage& damage,
                                   const std::function<void(FileEntry&&)>& keep) const {
  damage = IndexDamage{index_, {}, {}};
  if (!db_) return {};
  auto it = db_->scan_prefix_salvaging(kFileKeyPrefix);
  for (;;) {
    auto next = it.next();
    if (!next) return core_fail(CoreError(std::move(next.error())).within(read_failure(index_)));
    if (!*next) break;
    auto entry = decode_file_entry((*next)->second.bytes());
    if (!entry) {
      damage.entries.push_back({*path_of_key((*next)->first, ""), std::move(entry.error())});
      continue;
    }
    keep(std::move(*entry));
  }
  for (const dravo::SkippedRange& skipped : it.skipped()) {
    damage.pages.push_back({*path_of_key(skipped.lo, ""),
                            skipped.hi ? path_of_key(*skipped.hi, std::nullopt) : std::nullopt,
                            CoreError(skipped.error)});
  }
  return {};
}

CoreResult<std::vector<FileEntry>> Store::list_files(IndexDamage& damage) const {
  std::vector<FileEntry> out;
  if (auto r = scan_files(damage, [&](FileEntry&& e) { out.push_back(std::move(e)); }); !r)
    return core_fail(std::move(r.error()));
  return out;
}

CoreResult<void> Store::check_index() const {
  IndexDamage damage;
  if (auto r = scan_files(damage, [](FileEntry&&) {}); !r) return r;
  if (!damage.empty()) return core_fail(damage.error());
  return {};
}

CoreResult<bool> Store::applied_by_sync(const FileEntry& entry) const {
  if (!db_) return false;
  auto mark = db_->get(sync_mark_key(entry.path));
  if (!mark) return core_fail(CoreError(std::move(mark.error())).within(read_failure(index_)));
  if (!*mark || (*mark)->size() == 0) return false;
  return **mark == sync_mark(encode_file_entry(entry));
}

CoreResult<std::vector<FileEntry>> Store::list_files() const {
  IndexDamage damage;
  auto entries = list_files(damage);
  if (entries && !damage.empty()) return core_fail(damage.error());
  return entries;
}

}  // namespace vesko::core
