/*
 * Gathers raw memory figures from the system, then reduces them to one byte count; the second step
 * makes no system calls and depends only on the struct passed in.
 */
#include "sys_limits.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

namespace dravo {

namespace {

std::optional<std::uint64_t> parse_limit(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // from_chars accepts neither leading whitespace nor a plus sign, hence the trimming above.
  // Overflow or leftover characters, as in "12k", give no value.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

MemorySources read_memory_sources() {
  MemorySources out;
  if (std::ifstream in(kCgroupLimitFile); in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.bad()) out.cgroup_text = text.str();
  }
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_AS, &rl) == 0) out.address_space = static_cast<std::uint64_t>(rl.rlim_cur);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    out.physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  }
  return out;
}

std::uint64_t memory_limit(const MemorySources& sources) {
  std::uint64_t limit = 0;
  if (sources.cgroup_text) limit = parse_limit(*sources.cgroup_text).value_or(0);
  if (limit > kCgroupUnlimitedAbove) return 0;
  auto lower_to = [&](std::optional<std::uint64_t> v) {
    // Zero means no limit yet, so the first figure present is taken whatever its size. With no
    // cgroup text, an address space of 8 GiB and 4 GiB of physical memory, limit goes 0, 8 GiB, 4
    // GiB.
    if (v && (limit == 0 || limit > *v)) limit = *v;
  };
  lower_to(sources.address_space);
  lower_to(sources.physical);
  return limit;
}

}  // namespace dravo
