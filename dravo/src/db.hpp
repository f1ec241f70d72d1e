// Opening a database folder: checks, the memory budget, "blobs", the persisted "conf", the
// exclusive lock on "db", the page-cache start (recovery), the "log flusher", the default tree
// and a tree handle per META entry.
#pragma once

#include <dravo/config.hpp>
#include <dravo/error.hpp>
#include <filesystem>
#include <memory>
#include <tl/expected.hpp>

#include "handles.hpp"
#include "sys_limits.hpp"

namespace dravo {

struct OpenedDb {
  std::shared_ptr<detail::TreeState> default_tree;
  std::shared_ptr<detail::DbState> db;
};

// The whole open. `memory` is what the operating system reports (read_memory_sources()).
tl::expected<OpenedDb, Error> open_db(std::shared_ptr<const Inner> config,
                                      const MemorySources& memory);

// Lowers cache_capacity to `limit` when it is above it, on a copy of the record (the copy shares
// the global error slot), and logs that it did.
std::shared_ptr<const Inner> fit_cache_to_memory(std::shared_ptr<const Inner> config,
                                                 std::uint64_t limit);

// Makes sure "conf" in `dir` matches the configuration, writing it when missing or too short.
tl::expected<void, Error> check_or_write_conf(const Inner& config,
                                              const std::filesystem::path& dir);

// Opens "db" in `dir` and takes its exclusive lock.
tl::expected<std::shared_ptr<io::File>, Error> open_locked_db(const Inner& config,
                                                              const std::filesystem::path& dir);

}  // namespace dravo
