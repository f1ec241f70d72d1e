// Backing up one file into the store: read, cut into chunks, encode, write the chunk files the
// store lacks, record the FileEntry.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "cli/backup_commit.hpp"
#include "vesko-core/error.hpp"
#include "vesko-core/secret.hpp"
#include "vesko-core/store.hpp"

namespace vesko::cli {

struct BackupFileStats {
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  std::uint64_t new_chunks = 0;  // chunk files this call found absent and wrote
};

using BackupFileResult = tl::expected<BackupFileStats, core::CoreError>;

// How far the readers may run ahead of the disk, in bytes of chunks staged and not yet synced
// into place. Queued jobs hold no descriptors and little memory, so this only bounds what a crash
// would leave behind as temporary files; it is deep enough that the readers of many small files
// do not wait for the disk while the large files keep the cores busy.
inline constexpr std::size_t COMMIT_BACKLOG = std::size_t{256} << 20;

// `file` must be a regular file when it is opened (a link there is not followed, a pipe or
// device is refused) and is read up to the size it had then; `recorded_path` (bytes; invalid
// UTF-8 becomes U+FFFD) is the index key. The file is read a window of chunks at a time and each window is encoded in
// parallel: up to as many chunks as the pool has threads, shared out among the large files being
// read at once, so that one large file keeps every idle core busy while only the windows are in
// memory. New chunks are staged under temporary names; `commit` syncs them
// into place and then, every one durable, stores the entry and calls `done` with the outcome
// (from the caller's thread instead when the file fails before anything was staged). `store`
// must outlive the commit. Safe to call from several pool threads at once.
void backup_file_async(const core::Store& store, const core::MasterKey& master_key,
                       const std::filesystem::path& file, std::string_view recorded_path,
                       CommitThreads& commit, std::function<void(BackupFileResult)> done);

// The same, waiting for the outcome.
BackupFileResult backup_file(const core::Store& store, const core::MasterKey& master_key,
                             const std::filesystem::path& file, std::string_view recorded_path);

}  // namespace vesko::cli
