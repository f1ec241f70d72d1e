/*
 * Moves pages out of a log segment that is to be cleaned, by writing them again as new messages
 * and swapping the page's slot to the new version. clean_one pops one page and segment, and
 * rewrite_page loops until the page has no fragment there or a swap is won. A sole blob fragment
 * gets only a new pointer from rewrite_blob_pointer; other pages are read whole by
 * content_to_rewrite and written by cas_page.
 */
#include <fmt/format.h>

#include "fatal.hpp"
#include "log_targets.hpp"
#include "logging/log.hpp"
#include "pagecache/page_cache.hpp"
#include "serialization.hpp"

namespace dravo::pagecache {

tl::expected<void, Error> PageCache::clean_one(Guard& guard) {
  const auto& cleaner = log_.iobufs()->segment_cleaner;
  if (cleaner == nullptr) return {};
  auto popped = cleaner->pop();
  if (!popped) return {};
  return rewrite_page(popped->first, popped->second, guard);
}

tl::expected<void, Error> PageCache::rewrite_page(PageId pid, LogOffset segment, Guard& guard) {
  LOG_TRACE(kPagecacheLog, "rewriting pid {}", pid);
  const std::uint64_t segment_size = config_->segment_size;
  // Integer division turns offsets into segment numbers: with a segment_size of 512, offsets 1024
  // and 1500 both give 2.
  const std::uint64_t seg = segment / segment_size;
  PageSlot& slot = table_.traverse(pid);
  for (;;) {
    const Page* cur = PageTable::load(slot);
    if (cur == nullptr) fatal(fmt::format("rewriting pid {} failed (no longer exists)", pid));
    const bool in_segment =
        std::any_of(cur->cache_infos.begin(), cur->cache_infos.end(),
                    [&](const CacheInfo& ci) { return ci.pointer.offset / segment_size == seg; });
    // Also reached when another writer moved or replaced the page meanwhile; there is then nothing
    // left to do.
    if (!in_segment) return {};

    if (cur->cache_infos.size() == 1 && cur->cache_infos.front().pointer.is_blob()) {
      auto moved = rewrite_blob_pointer(pid, slot, cur, guard);
      if (!moved) return tl::unexpected(moved.error());
      if (*moved) return {};
      continue;
    }

    LOG_TRACE(kPagecacheLog, "rewriting page with pid {}", pid);
    auto content = content_to_rewrite(pid, slot, guard);
    if (!content) return tl::unexpected(content.error());
    if (!*content) return {};
    auto& [view, update] = **content;
    // is_rewrite keeps the ts and makes cas_page hand back a lost race instead of retrying, so the
    // loop checks the segment again. Calling replace_page here would run clean_one again from
    // inside a cleaning.
    auto r = cas_page(pid, view, std::move(update), /*is_rewrite=*/true, guard);
    if (!r) return tl::unexpected(r.error());
    LOG_TRACE(kPagecacheLog, "rewriting pid {} success: {}", pid, cas_won(*r));
    if (cas_won(*r)) return {};
  }
}

// One blob fragment: point a new message at the same blob file instead of writing it again.
tl::expected<bool, Error> PageCache::rewrite_blob_pointer(PageId pid, PageSlot& slot,
                                                          const Page* cur, Guard& guard) {
  LOG_TRACE(kPagecacheLog, "rewriting blob with pid {}", pid);
  const CacheInfo& old = cur->cache_infos.front();
  const Lsn blob_lsn = old.pointer.blob_lsn;
  const MessageKind kind = pid == META_PID ? MessageKind::BlobMeta : MessageKind::BlobNode;
  auto res = log_.reserve(kind, pid, 8, blob_lsn);
  if (!res) return tl::unexpected(res.error());
  put_u64_le(res->body().data(), static_cast<std::uint64_t>(blob_lsn));
  // The ts stays as it was because the content is unchanged: a concurrent link_page or
  // replace_page that loses to this swap sees the same ts and retries rather than reporting a
  // conflict.
  const CacheInfo info{old.ts, res->lsn(), DiskPointer::blob(res->pointer().offset, blob_lsn),
                       res->bytes().size()};
  std::optional<Update> copy = cur->update;
  auto* fresh = new Page{std::move(copy), {info}};
  const Page* expected = cur;
  if (!PageTable::cas(slot, expected, fresh)) {
    delete fresh;
    if (auto a = res->abort(); !a) return tl::unexpected(a.error());
    LOG_TRACE(kPagecacheLog, "rewriting pid {} failed", pid);
    return false;
  }
  retire(guard, cur);
  // The new version is already visible, so a failure from here on cannot be undone and goes
  // through diverged. cur is still read after retire; the guard keeps it alive.
  if (auto r = mark_replace(pid, info.lsn, cur->cache_infos, info); !r) {
    (void)res->complete(false);
    return tl::unexpected(diverged(r.error()));
  }
  if (auto r = res->complete(); !r) return tl::unexpected(diverged(r.error()));
  if (auto r = record_access(pid, fresh->log_size(), guard); !r) return tl::unexpected(r.error());
  LOG_TRACE(kPagecacheLog, "rewriting pid {} succeeded", pid);
  return true;
}

tl::expected<std::optional<std::pair<PageView, Update>>, Error> PageCache::content_to_rewrite(
    PageId pid, PageSlot& slot, Guard& guard) {
  std::optional<Update> update;
  PageView view;
  if (pid == META_PID) {
    auto m = get_meta(guard);
    if (!m) return tl::unexpected(m.error());
    view = *m;
    update.emplace(view.read->update->as_meta());
  } else if (pid == COUNTER_PID) {
    auto c = get_idgen(guard);
    if (!c) return tl::unexpected(c.error());
    view = c->first;
    update.emplace(Update::counter(c->second));
  } else {
    auto p = get_page(pid, guard);
    if (!p) return tl::unexpected(p.error());
    if (*p) {
      view = **p;
      update.emplace(view.read->update->as_node());
    } else {
      const Page* now = PageTable::load(slot);
      if (now == nullptr) fatal("expected page missing in rewrite");
      // get_page and this load are two separate reads, so the page may have been replaced in
      // between; that newer version is left alone.
      if (!(now->is_free() || now->cache_infos.empty())) {
        LOG_DEBUG(kPagecacheLog,
                  "when rewriting pid {} we encountered a rewritten node with a link {} that we "
                  "previously "
                  "witnessed a Free for (PageCache::get returned None), assuming we can just "
                  "return now since "
                  "the Free was replace'd",
                  pid, now->update ? now->update->debug() : std::string("None"));
        return std::nullopt;
      }
      // The view holds the very version just checked, so cas_page can write the Free only over
      // that one.
      view = PageView{now, &slot};
      update.emplace(Update::free());
    }
  }
  return std::pair<PageView, Update>{view, std::move(*update)};
}

}  // namespace dravo::pagecache
