// The memory a database may use for its page cache: the lowest of the cgroup (v1) memory limit,
// the address-space limit and the physical memory, each read where available.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dravo {

// A cgroup limit above this stands for "unlimited" and disables every lowering.
inline constexpr std::uint64_t kCgroupUnlimitedAbove = 0x7FFF'FFFF'0000'0000ull;
inline constexpr const char* kCgroupLimitFile = "/sys/fs/cgroup/memory/memory.limit_in_bytes";

// What the operating system reported; none where a source could not be read.
struct MemorySources {
  std::optional<std::string> cgroup_text;      // the cgroup limit file's content
  std::optional<std::uint64_t> address_space;  // soft RLIMIT_AS
  std::optional<std::uint64_t> physical;       // physical pages times the page size
};

MemorySources read_memory_sources();

// The limit in bytes, or 0 when no source limits the cache.
std::uint64_t memory_limit(const MemorySources& sources);

}  // namespace dravo
