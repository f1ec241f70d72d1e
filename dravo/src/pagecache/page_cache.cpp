#include "pagecache/page_cache.hpp"

#include "metrics.hpp"
#include "pagecache/close_snapshot.hpp"

namespace dravo::pagecache {

PageCache::PageCache(std::shared_ptr<const Inner> config, Log log,
                     std::shared_ptr<const PositionedReader> db_reader)
    : config_(std::move(config)),
      free_(std::make_shared<FreeList>()),
      log_(std::move(log)),
      db_reader_(std::move(db_reader)),
      lru_(config_->cache_capacity) {
  metrics_registry_get();
}

// A clean close of a database leaves a snapshot of everything it wrote. Members then go in
// reverse order: the LRU, the reader, the log (which flushes and syncs "db" and waits for the
// pool tasks holding it), the free list, the page table with every installed page, and last the
// configuration.
PageCache::~PageCache() {
  if (snapshot_at_close) write_snapshot_at_close(*this);
}

}  // namespace dravo::pagecache

namespace dravo::pagecache {

namespace {

SegmentFragment fragment_of(const CacheInfo& c) {
  return SegmentFragment{c.lsn, c.pointer, c.log_size};
}

}  // namespace

tl::expected<void, Error> PageCache::mark_replace(PageId pid, Lsn lsn,
                                                  const std::vector<CacheInfo>& old_infos,
                                                  const CacheInfo& new_info) {
  std::vector<SegmentFragment> olds;
  olds.reserve(old_infos.size());
  for (const auto& c : old_infos) olds.push_back(fragment_of(c));
  return sa_mark_replace(*log_.iobufs(), pid, lsn, olds, fragment_of(new_info));
}

void PageCache::mark_link(PageId pid, const CacheInfo& info) {
  push_segment_op(*log_.iobufs(), SegmentOpLink{pid, fragment_of(info)});
}

}  // namespace dravo::pagecache
