// A file system for tests that forwards to another one, counts every call by operation and
// path, and fails or shortens the calls that match a rule.
#pragma once

#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "file_io.hpp"

namespace dravo::testing {

enum class Op : std::uint8_t {
  Open,
  Pread,
  Pwrite,
  SyncData,
  SyncAll,
  SyncRange,
  SetLen,
  Len,
  Lock,
  CreateDir,
  RemoveFile,
  Rename,
  ListDir,
  EntryType,
  SyncDir,
};

class FaultFs final : public io::FileSystem {
 public:
  // Calls on a path containing `path_contains` (empty: any path) with this op: the first `skip`
  // pass, the next `times` fail with `error` (or, for writes with short_write set, write only that
  // many bytes and succeed).
  struct Rule {
    Op op;
    std::string path_contains;
    int error = EIO;
    std::uint64_t skip = 0;
    std::uint64_t times = std::numeric_limits<std::uint64_t>::max();
    std::optional<std::size_t> short_write = std::nullopt;
  };

  explicit FaultFs(io::FileSystem& inner = io::os()) : inner_(inner) {}

  void add_rule(Rule rule);
  void clear_rules();
  // Calls made (failed ones included) with this op on paths containing `path_contains`.
  std::uint64_t count(Op op, const std::string& path_contains = "") const;
  void reset_counts();

  io::IoResult<std::unique_ptr<io::File>> open(const std::filesystem::path& path,
                                               const io::OpenOptions& options) override;
  io::IoResult<void> create_dir_all(const std::filesystem::path& path) override;
  io::IoResult<void> remove_file(const std::filesystem::path& path) override;
  io::IoResult<void> rename(const std::filesystem::path& from,
                            const std::filesystem::path& to) override;
  io::IoResult<std::vector<std::string>> list_dir(const std::filesystem::path& path) override;
  io::IoResult<io::EntryType> entry_type(const std::filesystem::path& path) override;
  io::IoResult<void> sync_dir(const std::filesystem::path& path) override;

  // What a matching rule says for one call: nothing, a failure, or a shortened write.
  struct Verdict {
    std::optional<base::IoError> fail;
    std::optional<std::size_t> short_write = std::nullopt;
  };
  Verdict record(Op op, const std::string& path);

 private:
  struct ActiveRule {
    Rule rule;
    std::uint64_t seen = 0;
  };

  io::FileSystem& inner_;
  mutable std::mutex mu_;  // guards rules_ and counts_
  std::vector<ActiveRule> rules_;
  std::map<std::pair<Op, std::string>, std::uint64_t> counts_;
};

}  // namespace dravo::testing
