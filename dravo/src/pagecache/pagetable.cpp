/*
 * Holds the parts of the page table that need no template: the fatal stop for ids of 2^37 and
 * above, and the mapping and unmapping of its zeroed memory.
 */
#include "pagecache/pagetable.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

namespace dravo::pagecache {

void page_table_id_too_large(std::uint64_t pid) {
  fatal(fmt::format("trying to access key of {}, which is higher than 2 ^ {}", pid,
                    kPageTableIdBits));
}

void* zeroed_pages(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) fatal(fmt::format("failed to map {} bytes for the page table", bytes));
  return p;
}

void release_zeroed_pages(void* p, std::size_t bytes) noexcept { ::munmap(p, bytes); }

}  // namespace dravo::pagecache
