// The engine's one seam to the file system. Every file operation of the engine goes through a
// FileSystem, so tests can count syncs, inject failures and short writes, and build crash images.
// The operating-system implementation adds nothing over the system calls.
//
// Files and file systems are thread-safe: positioned reads and writes of one File may run from
// several threads at once.
#pragma once

#include <cstdint>
#include <dravo/error.hpp>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace dravo::io {

template <class T>
using IoResult = tl::expected<T, base::IoError>;

// What the engine creates is readable by its own user alone: a database holds whatever its
// caller stored, in the clear. Less the umask, as always.
inline constexpr std::uint32_t kCreateFileMode = 0600;
inline constexpr std::uint32_t kCreateDirMode = 0700;

struct OpenOptions {
  bool read = true;
  bool write = false;
  bool create = false;      // create when missing
  bool create_new = false;  // fail with AlreadyExists when present
  bool truncate = false;
  std::uint32_t mode = kCreateFileMode;

  static OpenOptions read_only() { return {}; }
  static OpenOptions read_write_create() { return {.read = true, .write = true, .create = true}; }
  static OpenOptions write_create_new() {
    return {.read = false, .write = true, .create_new = true};
  }
};

class File {
 public:
  virtual ~File() = default;  // closes; a lock taken through this file is released

  // One positioned read (interrupted calls retried); returns fewer bytes only at end of file.
  virtual IoResult<std::size_t> pread(std::span<std::uint8_t> buf, std::uint64_t at) = 0;
  // One positioned write (interrupted calls retried); may write fewer bytes than given.
  virtual IoResult<std::size_t> pwrite(std::span<const std::uint8_t> buf, std::uint64_t at) = 0;
  // fdatasync: the data and the metadata needed to read it back are durable.
  virtual IoResult<void> sync_data() = 0;
  // fsync.
  virtual IoResult<void> sync_all() = 0;
  // Starts write-out of a range and waits for it; gives no durability of metadata or of the
  // drive cache, so callers that promise durability use sync_data.
  virtual IoResult<void> sync_range(std::uint64_t at, std::uint64_t len) = 0;
  virtual IoResult<void> set_len(std::uint64_t len) = 0;
  // Hands the blocks of a range inside the file back to the file system; the range then reads as
  // zeros and the length stays. Not durable before a sync, like a write. This default writes the
  // zeros, which reads the same but keeps the blocks.
  virtual IoResult<void> punch_hole(std::uint64_t at, std::uint64_t len);
  virtual IoResult<std::uint64_t> len() = 0;
  // Exclusive advisory lock without waiting; WouldBlock when another holder has it.
  virtual IoResult<void> try_lock_exclusive() = 0;
  // Shared advisory lock without waiting; WouldBlock while an exclusive holder has it. Any number
  // of shared holders may hold it at once; none of them and an exclusive holder at a time.
  virtual IoResult<void> try_lock_shared() = 0;
};

enum class EntryType : std::uint8_t { File, Directory, Other };

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual IoResult<std::unique_ptr<File>> open(const std::filesystem::path& path,
                                               const OpenOptions& options) = 0;
  // Creates the folder and every missing parent (kCreateDirMode); an existing folder is no failure.
  virtual IoResult<void> create_dir_all(const std::filesystem::path& path) = 0;
  virtual IoResult<void> remove_file(const std::filesystem::path& path) = 0;
  virtual IoResult<void> rename(const std::filesystem::path& from,
                                const std::filesystem::path& to) = 0;
  // Names of the entries of a folder, in no particular order.
  virtual IoResult<std::vector<std::string>> list_dir(const std::filesystem::path& path) = 0;
  // Type of an entry, following symbolic links; NotFound when missing.
  virtual IoResult<EntryType> entry_type(const std::filesystem::path& path) = 0;
  // Makes the folder's entries (created, renamed, removed files) durable.
  virtual IoResult<void> sync_dir(const std::filesystem::path& path) = 0;
};

// The operating system.
FileSystem& os();

// The file system the engine uses: os() unless a test installed another.
FileSystem& current();

// Installs a file system for the life of this object (tests). Not meant to race with engine use.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& fs);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

// ---- helpers over any File ----

// Reads until buf is full or end of file; returns the bytes read.
IoResult<std::size_t> pread_all(File& f, std::span<std::uint8_t> buf, std::uint64_t at);
// Fills buf completely; an early end is UnexpectedEof "failed to fill whole buffer".
IoResult<void> read_exact_at(File& f, std::span<std::uint8_t> buf, std::uint64_t at);
// Writes all of buf; a write of 0 bytes is WriteZero "failed to write whole buffer".
IoResult<void> write_all_at(File& f, std::span<const std::uint8_t> buf, std::uint64_t at);
// The whole content of a file.
IoResult<std::vector<std::uint8_t>> read_file(FileSystem& fs, const std::filesystem::path& path);

}  // namespace dravo::io
