// The running page cache of one database: page ids to in-memory pages, page updates that are one
// logged compare-and-swap, page reads that pull paged-out pages back from the log, the LRU that
// pages them out, page-id allocation and the META and counter pages.
//
// Threads: any number of caller threads use it at once; nothing here takes a lock on a page.
// Every operation takes the caller's epoch guard, which must be held for as long as any PageView
// it returned is used. Never call a read (get_page, pull) while holding an open reservation.
#pragma once

#include <atomic>
#include <dravo/config.hpp>
#include <dravo/error.hpp>
#include <dravo/types.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "epoch.hpp"
#include "lru.hpp"
#include "pagecache/free_list.hpp"
#include "pagecache/page.hpp"
#include "pagecache/parallel_io_unix.hpp"
#include "pagecache/reservation.hpp"

namespace dravo::pagecache {

using Guard = epoch::Guard;

// Outcome of a page update: the view of the new page, or the page now in the slot together with
// the caller's update handed back.
template <class T>
struct CasFailure {
  PageView current;
  T returned;
};
template <class T>
using CasOutcome = std::variant<PageView, CasFailure<T>>;
template <class T>
using CasResult = tl::expected<CasOutcome<T>, Error>;

// Hands a replaced page to the guard; it is freed once no thread pinned now can still read it.
inline void retire(Guard& guard, const Page* page) { guard.defer_delete(const_cast<Page*>(page)); }

template <class T>
bool cas_won(const CasOutcome<T>& o) {
  return std::holds_alternative<PageView>(o);
}

// Test seams at the points where the named races happen. Unset in production.
struct PageCacheHooks {
  // After an update's message is reserved and written, before its swap.
  std::function<void(PageId)> before_swap;
  // In get_page, after a paged-out page was rebuilt, before its fix-up swap.
  std::function<void(PageId)> before_fixup;
};

class PageCache {
 public:
  // A page cache over an open log; `db_reader` reads the file "db" back. Start-up (recovery or a
  // new database) fills the table.
  PageCache(std::shared_ptr<const Inner> config, Log log,
            std::shared_ptr<const PositionedReader> db_reader);
  ~PageCache();
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  // Page updates.
  CasResult<Update> cas_page(PageId pid, PageView old, Update update, bool is_rewrite,
                             Guard& guard);
  CasResult<Link> link_page(PageId pid, PageView old, Link link, Guard& guard);
  CasResult<Node> replace_page(PageId pid, PageView old, Node node, Guard& guard);

  // Page reads. get_page refuses the reserved ids and gives none for a missing, free or empty page.
  tl::expected<std::optional<PageView>, Error> get_page(PageId pid, Guard& guard);
  tl::expected<PageView, Error> get_meta(Guard& guard);
  tl::expected<std::pair<PageView, std::uint64_t>, Error> get_idgen(Guard& guard);
  // The update one logged fragment holds.
  tl::expected<Update, Error> pull(PageId pid, Lsn lsn, DiskPointer pointer);

  // Page ids, META and the counter.
  tl::expected<std::pair<PageId, PageView>, Error> allocate_page(Update update, Guard& guard);
  // Success: the freed page's view. Refusal: the page's current view.
  tl::expected<std::variant<PageView, CasFailure<Update>>, Error> free_page(PageId pid,
                                                                            PageView old,
                                                                            Guard& guard);
  // Success, or the root stored now when it differs from `old`.
  tl::expected<std::variant<std::monostate, std::optional<PageId>>, Error> cas_tree_root(
      const IVec& name, std::optional<PageId> old, PageId new_root, Guard& guard);
  void free_list_push(PageId pid) { free_->push(pid); }

  // Relocates the page out of the segment whose slot starts at `segment`, keeping its ts.
  tl::expected<void, Error> rewrite_page(PageId pid, LogOffset segment, Guard& guard);

  // LRU step after an access; pages out what the LRU names.
  tl::expected<void, Error> page_out(std::vector<PageId> pids, Guard& guard);
  tl::expected<void, Error> record_access(PageId pid, std::uint64_t size, Guard& guard);

  // Start-up and inspection.
  PageTable& page_table() noexcept { return table_; }
  Lru& lru() noexcept { return lru_; }
  Log& log() noexcept { return log_; }
  const Inner& config() const noexcept { return *config_; }
  std::uint64_t next_pid() const;
  void set_next_pid(std::uint64_t v);
  const std::shared_ptr<FreeList>& free_list() const noexcept { return free_; }
  PageCacheHooks& hooks() noexcept { return hooks_; }
  // Set by start-up: the store already held its META and counter pages.
  bool reopened = false;
  // Set by the database open: the teardown then leaves a snapshot of what it wrote, so the next
  // open replays none of it (close_snapshot.hpp).
  bool snapshot_at_close = false;
  // The id generator; nothing in this system draws from it, start-up sets it.
  std::mutex idgen_persist_lock;  // would guard persisting idgen; unused, as the generator is
  std::atomic<std::uint64_t> idgen{0};
  std::atomic<std::uint64_t> idgen_persisted{0};

 private:
  // One attempt of writing `update` as the page's whole new content.
  struct Written;
  tl::expected<Written, Error> write_message(PageId pid, const Update& update, LogKind kind);
  // A paged-out page's node rebuilt from its fragments, oldest first.
  tl::expected<Node, Error> rebuild(PageId pid, const Page& page);
  // One step of segment cleaning after a whole-node write.
  tl::expected<void, Error> clean_one(Guard& guard);
  // rewrite_page's two ways. A page that is one blob fragment gets a new pointer message to the
  // same blob file; false when the page changed first. Any other page is written whole: its
  // current view and content, or none when it was freed and that free was since replaced.
  tl::expected<bool, Error> rewrite_blob_pointer(PageId pid, PageSlot& slot, const Page* cur,
                                                 Guard& guard);
  tl::expected<std::optional<std::pair<PageView, Update>>, Error> content_to_rewrite(PageId pid,
                                                                                     PageSlot& slot,
                                                                                     Guard& guard);
  // Accounting of a page update with the segment accountant.
  tl::expected<void, Error> mark_replace(PageId pid, Lsn lsn,
                                         const std::vector<CacheInfo>& old_infos,
                                         const CacheInfo& new_info);
  void mark_link(PageId pid, const CacheInfo& info);
  // record_access for a read of an installed page, skipped when the read repeats one already
  // recorded in the LRU's open block.
  tl::expected<void, Error> record_read(PageId pid, const Page& page, Guard& guard);
  // Any error after a swap already won leaves memory ahead of the log: stop accepting writes.
  Error diverged(Error e);

  // Declared before the cache's parts, so it goes after them: runs what this cache's work left
  // deferred, instead of leaving it resident until another thread collects.
  struct DrainDeferred {
    ~DrainDeferred() { epoch::collect(); }
  } drain_deferred_;
  std::shared_ptr<const Inner> config_;
  PageTable table_;
  mutable std::mutex next_pid_mu_;  // guards next_pid_; held while a new id is installed
  std::uint64_t next_pid_ = 0;
  std::shared_ptr<FreeList> free_;
  Log log_;
  std::shared_ptr<const PositionedReader> db_reader_;
  Lru lru_;
  PageCacheHooks hooks_;
};

}  // namespace dravo::pagecache
