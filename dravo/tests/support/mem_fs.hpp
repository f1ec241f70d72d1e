// An in-memory file system that remembers, per file, what was made durable (by sync_data or
// sync_all) and the writes since, so a test can take the image a crash would leave behind.
//
// Directory entries are treated as durable at once (creating, renaming and removing files);
// only file contents need a sync. sync_range makes nothing durable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "file_io.hpp"

namespace dravo::testing {

enum class CrashMode : std::uint8_t {
  DropUnsynced,  // every file holds exactly what its last sync made durable
  KeepAll,       // every write reached the disk
  Torn,          // each write since the last sync is kept whole, dropped, or cut short, at random
};

class MemFs final : public io::FileSystem {
 public:
  MemFs() = default;
  MemFs(const MemFs&) = delete;
  MemFs& operator=(const MemFs&) = delete;

  // A new file system holding what a crash now would leave; locks are free in it.
  std::unique_ptr<MemFs> crash_image(CrashMode mode, std::uint64_t seed = 0) const;

  // Direct access for tests: current bytes of a file, or an empty vector when missing.
  std::vector<std::uint8_t> contents(const std::filesystem::path& path) const;
  bool exists(const std::filesystem::path& path) const;
  void put(const std::filesystem::path& path, std::vector<std::uint8_t> bytes);  // durable at once

  io::IoResult<std::unique_ptr<io::File>> open(const std::filesystem::path& path,
                                               const io::OpenOptions& options) override;
  io::IoResult<void> create_dir_all(const std::filesystem::path& path) override;
  io::IoResult<void> remove_file(const std::filesystem::path& path) override;
  io::IoResult<void> rename(const std::filesystem::path& from,
                            const std::filesystem::path& to) override;
  io::IoResult<std::vector<std::string>> list_dir(const std::filesystem::path& path) override;
  io::IoResult<io::EntryType> entry_type(const std::filesystem::path& path) override;
  io::IoResult<void> sync_dir(const std::filesystem::path& path) override;

  struct Change {
    bool is_len;  // set_len, else a write
    std::uint64_t at;
    std::vector<std::uint8_t> bytes;
  };
  struct Node {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> durable;
    std::vector<Change> pending;  // since the last sync, in order
    const void* lock_holder = nullptr;
    std::set<const void*> shared_holders;
  };

  std::mutex& mutex() const { return *mu_; }

 private:
  static std::string key(const std::filesystem::path& p);
  bool dir_exists_locked(const std::string& k) const;

  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::set<std::string> dirs_{"/", "."};
  std::map<std::string, std::shared_ptr<Node>> files_;
};

}  // namespace dravo::testing
