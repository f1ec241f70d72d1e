#include "pagecache/pagetable.hpp"

#include <fmt/format.h>

namespace dravo::pagecache {

void page_table_id_too_large(std::uint64_t pid) {
  fatal(fmt::format("trying to access key of {}, which is higher than 2 ^ {}", pid, kPageTableIdBits));
}

}  // namespace dravo::pagecache
