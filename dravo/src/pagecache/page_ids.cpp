/*
 * Hands out and takes back page ids, and switches tree roots in the META page. Each change of
 * content goes through cas_page against a view read beforehand, so a concurrent change shows up as
 * a lost swap. Freed ids pass through the epoch guard to the free list, where allocate_page looks
 * before it draws a new id from next_pid_.
 */
#include <fmt/format.h>

#include "fatal.hpp"
#include "log_targets.hpp"
#include "logging/log.hpp"
#include "pagecache/page_cache.hpp"

namespace dravo::pagecache {

namespace {}  // namespace

// Shares its lock with allocate_page, so a call made during a first-time allocation waits until
// that page's update is done.
std::uint64_t PageCache::next_pid() const {
  std::lock_guard<std::mutex> lock(next_pid_mu_);
  return next_pid_;
}

void PageCache::set_next_pid(std::uint64_t v) {
  std::lock_guard<std::mutex> lock(next_pid_mu_);
  next_pid_ = v;
}

tl::expected<std::pair<PageId, PageView>, Error> PageCache::allocate_page(Update update,
                                                                          Guard& guard) {
  // Declared out here so that a lock taken in the new-id branch lasts through cas_page; for a
  // reused id it stays empty.
  std::unique_lock<std::mutex> fresh_lock;
  PageId pid = 0;
  PageView view;
  if (std::optional<PageId> reused = free_->pop()) {
    pid = *reused;
    LOG_TRACE(kPagecacheLog, "re-allocating pid {}", pid);
    PageSlot& slot = table_.traverse(pid);
    const Page* cur = PageTable::load(slot);
    if (cur == nullptr)
      fatal(fmt::format("expected to find existing stack for re-allocated pid {}", pid));
    view = PageView{cur, &slot};
    // A reusable page is either marked free or has no fragments. A node with one fragment fails
    // both tests and stops the process, as reuse would overwrite live data.
    if (!cur->is_free() && !cur->cache_infos.empty()) {
      fatal(fmt::format("failed to re-allocate pid {} which contained unexpected state {}", pid,
                        view.debug()));
    }
  } else {
    // Held across the install so that brand-new ids reach the log in the order handed out.
    fresh_lock = std::unique_lock<std::mutex>(next_pid_mu_);
    // With next_pid_ at 7 this page gets id 7 and the next new one gets 8.
    pid = next_pid_++;
    LOG_TRACE(kPagecacheLog, "allocating pid {} for the first time", pid);
    PageSlot& slot = table_.traverse(pid);
    // The empty page gives cas_page a real page to expect, with version 0 and no fragments.
    auto* empty = new Page{};
    PageTable::install_first(slot, empty);
    view = PageView{empty, &slot};
  }
  auto r = cas_page(pid, view, std::move(update), false, guard);
  if (!r) return tl::unexpected(r.error());
  if (auto* won = std::get_if<PageView>(&*r)) return std::pair{pid, *won};
  fatal(fmt::format(
      "should always be able to install a new page during allocation, but failed for pid {}: {}",
      pid, std::get<CasFailure<Update>>(*r).current.debug()));
}

tl::expected<std::variant<PageView, CasFailure<Update>>, Error> PageCache::free_page(PageId pid,
                                                                                     PageView old,
                                                                                     Guard& guard) {
  LOG_TRACE(kPagecacheLog, "attempting to free pid {}", pid);
  if (pid == META_PID || pid == COUNTER_PID || pid == BATCH_MANIFEST_PID) {
    return tl::unexpected(
        Error::unsupported("you are not able to free the first couple pages, which are allocated "
                           "for system internal purposes"));
  }
  auto r = cas_page(pid, old, Update::free(), false, guard);
  if (!r) return tl::unexpected(r.error());
  // The deferred push holds its own reference to the free list, so it can run even after this
  // cache is destroyed.
  if (auto* won = std::get_if<PageView>(&*r)) {
    // Reuse waits until no thread that might still hold a view of the freed page is pinned.
    guard.defer([free = free_, pid] { free->push(pid); });
    return *won;
  }
  return std::move(std::get<CasFailure<Update>>(*r));
}

tl::expected<std::variant<std::monostate, std::optional<PageId>>, Error> PageCache::cas_tree_root(
    const IVec& name, std::optional<PageId> old, PageId new_root, Guard& guard) {
  for (;;) {
    auto meta_view = get_meta(guard);
    if (!meta_view) return tl::unexpected(meta_view.error());
    const Meta& meta = meta_view->read->update->as_meta();
    const std::optional<PageId> actual = meta.get_root(name);
    // An `old` of none matches only while the name has no root, which makes it the way to add one.
    if (actual != old) return actual;
    // Installed pages are immutable, so the new root goes into a copy.
    Meta copy = meta;
    copy.set_root(IVec(name.bytes()), new_root);
    auto r = cas_page(META_PID, *meta_view, Update(std::move(copy)), false, guard);
    if (!r) return tl::unexpected(r.error());
    // Any change to META loses the swap, even one for another name, so the root is read and
    // compared again before retrying.
    if (cas_won(*r)) return std::monostate{};
  }
}

}  // namespace dravo::pagecache
