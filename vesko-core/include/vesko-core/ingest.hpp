// Backing up files into the store: each file is read, cut into chunks and encoded, and the chunks
// the store lacks are staged under temporary names. A file that the walk found as the last backup
// recorded it (file_state.hpp) is not read: its entry is taken as it stands and reported with
// every chunk deduplicated. One committer publishes and commits in groups:
// the data of the group's new chunks synced at once, each moved to its name, the folders they
// entered synced, the entries of the files read to their end inserted, one index flush. A file's
// outcome is reported only after its group's flush, so every file reported backed up is durable,
// chunks and entry.
//
// Threads (see threads.hpp): the budget's workers read and encode, one file per worker, a large
// file's chunks spread over idle workers a window at a time; the committer's own thread waits on
// the disk and reports outcomes, one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "vesko-core/error.hpp"
#include "vesko-core/file_state.hpp"
#include "vesko-core/secret.hpp"
#include "vesko-core/store.hpp"
#include "vesko-core/threads.hpp"

namespace vesko::core {

struct BackupFileStats {
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  // Chunk files this backup created for the file: a chunk that several files of one run carry
  // is new for one of them only.
  std::uint64_t new_chunks = 0;
};

using BackupFileResult = tl::expected<BackupFileStats, CoreError>;

struct IngestItem {
  // Must be a regular file when opened: a link there is not followed, a pipe or device is refused
  // ("not a regular file"), and the file is read up to the size it had then.
  std::string file;
  std::string recorded_path;    // the index key's path (bytes; invalid UTF-8 becomes U+FFFD)
  std::uint64_t size_hint = 0;  // orders the work (largest first); content decides the rest
  // What the walk found at `file`. With it, a file unchanged since the last backup of this path
  // is taken from the index unread (Store::unchanged_entry); without, the file is always read.
  std::optional<FileState> state = std::nullopt;
};

// The items of one backup, made on demand: a walk of many files keeps them in a compact form and
// builds an item only when a worker takes it, so that what a backup holds per file stays small.
// Read from any worker at once while backup_files runs; none of it may change meanwhile.
class IngestList {
 public:
  virtual ~IngestList() = default;
  virtual std::size_t size() const = 0;
  // The item's size_hint, without building the item.
  virtual std::uint64_t size_hint(std::size_t i) const = 0;
  virtual IngestItem item(std::size_t i) const = 0;
};

// Where the items' files are opened from.
struct IngestFrom {
  // An open folder that every item's `file` lies below, each `file` beginning with the folder's
  // path and "/", `prefix` bytes in all: files are then opened from the folder by the rest of
  // their paths, following no symbolic link on the way (open_below), so a folder replaced by a
  // link since the walk leads nowhere. -1: by `file` itself (a link there still not followed).
  int folder = -1;
  std::size_t prefix = 0;
};

// Called once per item with its index and outcome, on the committer thread, one call at a time.
using IngestDone = std::function<void(std::size_t item, BackupFileResult result)>;

// Backs up every item and returns once every outcome has been reported. Chunk files of a file
// that fails stay, as ordinary chunks; its entry is not stored. Once a stop is requested
// (base::interrupt_signal), no further item is started and the files being read end with
// interrupted_error(); the items never started get no outcome.
void backup_files(const Store& store, const MasterKey& master_key, const IngestList& items,
                  const ThreadBudget& budget, const IngestDone& done, IngestFrom from = {});
// The same over items held whole.
void backup_files(const Store& store, const MasterKey& master_key,
                  std::span<const IngestItem> items, const ThreadBudget& budget,
                  const IngestDone& done, IngestFrom from = {});

// One file, waiting for its outcome.
BackupFileResult backup_file(const Store& store, const MasterKey& master_key,
                             const std::filesystem::path& file, std::string_view recorded_path,
                             const ThreadBudget& budget = ThreadBudget::for_this_process());

}  // namespace vesko::core
