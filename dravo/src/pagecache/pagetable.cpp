#include "pagecache/pagetable.hpp"

namespace dravo::pagecache {

void page_table_id_too_large(std::uint64_t pid) {
  std::fprintf(stderr, "trying to access key of %llu, which is higher than 2 ^ %u\n",
               static_cast<unsigned long long>(pid), kPageTableIdBits);
  std::abort();
}

}  // namespace dravo::pagecache
