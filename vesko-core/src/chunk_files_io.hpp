// The system calls behind a chunk file write, behind one small seam so that tests can make any
// of them fail part-way.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "vesko-core/chunk_files.hpp"

namespace vesko::core::chunk_files_detail {

class WriteOps {
 public:
  virtual ~WriteOps() = default;
  virtual ssize_t write(int fd, const void* buf, std::size_t n);
  virtual int fsync(int fd);
  // Writes out everything of the file system that holds `fd`.
  virtual int syncfs(int fd);
  // Asks the kernel to start writing the file's data out, without waiting.
  virtual void start_writeback(int fd);
  // Moves `from` to `to` unless `to` exists (then fails with EEXIST).
  virtual int rename_noreplace(const char* from, const char* to);
};

WriteOps& system_ops();

CoreResult<std::optional<StagedChunk>> stage_chunk_file_with(WriteOps& ops,
                                                             const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> blob,
                                                             DurabilityBarrier& barrier);
CoreResult<void> write_chunk_file_with(WriteOps& ops, const std::filesystem::path& path,
                                       std::span<const std::uint8_t> blob,
                                       DurabilityBarrier& barrier);

// Names of the temporary files that writes leave behind only when interrupted.
bool is_temp_name(std::string_view name);
// Exactly the form of those names, for removing them: nothing else is mistaken for one.
bool is_own_temp_name(std::string_view name);

}  // namespace vesko::core::chunk_files_detail
