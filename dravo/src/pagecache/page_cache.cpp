#include "pagecache/page_cache.hpp"

#include "metrics.hpp"

namespace dravo::pagecache {

PageCache::PageCache(std::shared_ptr<const Inner> config, Log log, std::shared_ptr<const PositionedReader> db_reader)
    : config_(std::move(config)),
      free_(std::make_shared<FreeList>()),
      log_(std::move(log)),
      db_reader_(std::move(db_reader)),
      lru_(config_->cache_capacity) {
  metrics_registry_get();
}

// Members go in reverse order: the LRU, the reader, then the log (which flushes and syncs "db"
// and waits for the pool tasks holding it), the free list, the page table with every installed
// page, and last the configuration.
PageCache::~PageCache() = default;

}  // namespace dravo::pagecache
