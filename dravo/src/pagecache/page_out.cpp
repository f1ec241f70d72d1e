/*
 * Charges page accesses to the LRU and drops the content of the pages it names in return. A
 * paged-out page keeps its fragment list, from which get_page rebuilds the node on the next read.
 */
#include <fmt/format.h>

#include "log_targets.hpp"
#include "logging/log.hpp"
#include "pagecache/page_cache.hpp"

namespace dravo::pagecache {

namespace {

std::string pid_list(const std::vector<PageId>& pids) {
  return fmt::format("[{}]", fmt::join(pids, ", "));
}
}  // namespace

tl::expected<void, Error> PageCache::record_access(PageId pid, std::uint64_t size, Guard& guard) {
  std::vector<PageId> out =
      lru_.accessed(pid, size, [&guard](AccessBlock* b) { guard.defer_delete(b); });
  LOG_TRACE(kPagecacheLog, "accessed pid {} -> paging out pids {}", pid, pid_list(out));
  if (out.empty()) return {};
  return page_out(std::move(out), guard);
}

tl::expected<void, Error> PageCache::record_read(PageId pid, const Page& page, Guard& guard) {
  const AccessBlock* open = lru_.open_block(pid);
  // Relaxed order is enough because the block pointer is only compared here, not followed.
  if (page.lru_block_memo.load(std::memory_order_relaxed) == open) return {};
  // Stored before recording, so other readers of this version can already skip the LRU.
  page.lru_block_memo.store(open, std::memory_order_relaxed);
  return record_access(pid, page.log_size(), guard);
}

tl::expected<void, Error> PageCache::page_out(std::vector<PageId> pids, Guard& guard) {
  for (PageId pid : pids) {
    if (pid == META_PID || pid == COUNTER_PID || pid == BATCH_MANIFEST_PID) continue;
    PageSlot& slot = table_.traverse(pid);
    const Page* cur = PageTable::load(slot);
    for (;;) {
      // Ids come from the LRU, which only sees installed pages; slots never empty again.
      if (cur == nullptr || cur->is_free() || cur->cache_infos.empty()) break;
      // The same fragments mean the same version and logged size; only the in-memory content goes.
      auto* fresh = new Page{std::nullopt, cur->cache_infos};
      if (PageTable::cas(slot, cur, fresh)) {
        retire(guard, cur);
        break;
      }
      delete fresh;  // cur now holds the slot's new page; page that one out instead
    }
  }
  return {};
}

}  // namespace dravo::pagecache
