// Backing up files into the store: each file is read, cut into chunks and encoded, and the chunks
// the store lacks are staged under temporary names. One committer publishes and commits in groups:
// the data of the group's new chunks synced at once, each moved to its name, the folders they
// entered synced, the entries of the files read to their end inserted, one index flush. A file's
// outcome is reported only after its group's flush, so every file reported backed up is durable,
// chunks and entry.
//
// Threads (see threads.hpp): the budget's workers read and encode, one file per worker, a large
// file's chunks spread over idle workers a window at a time; the committer's own thread waits on
// the disk and reports outcomes, one at a time.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "vesko-core/error.hpp"
#include "vesko-core/secret.hpp"
#include "vesko-core/store.hpp"
#include "vesko-core/threads.hpp"

namespace vesko::core {

struct BackupFileStats {
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  std::uint64_t new_chunks = 0;  // chunk files found absent and written for this file
};

using BackupFileResult = tl::expected<BackupFileStats, CoreError>;

struct IngestItem {
  // Must be a regular file when opened: a link there is not followed, a pipe or device is refused
  // ("not a regular file"), and the file is read up to the size it had then.
  std::filesystem::path file;
  std::string recorded_path;       // the index key's path (bytes; invalid UTF-8 becomes U+FFFD)
  std::uint64_t size_hint = 0;     // orders the work (largest first); content decides the rest
};

// Called once per item with its index and outcome, on the committer thread, one call at a time.
using IngestDone = std::function<void(std::size_t item, BackupFileResult result)>;

// Backs up every item and returns once every outcome has been reported. Chunk files of a file
// that fails stay, as ordinary chunks; its entry is not stored. Once a stop is requested
// (base::interrupt_signal), no further item is started and the files being read end with
// interrupted_error(); the items never started get no outcome.
void backup_files(const Store& store, const MasterKey& master_key, std::span<const IngestItem> items,
                  const ThreadBudget& budget, const IngestDone& done);

// One file, waiting for its outcome.
BackupFileResult backup_file(const Store& store, const MasterKey& master_key, const std::filesystem::path& file,
                             std::string_view recorded_path,
                             const ThreadBudget& budget = ThreadBudget::for_this_process());

}  // namespace vesko::core
