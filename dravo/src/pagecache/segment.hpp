// The segment accountant: which slot of "db" holds which segment, which pages still have
// fragments there and how many bytes are live; from that, when to clean a segment, when to give
// its slot back, which blob files may go, and when to cut free slots off the end of the file.
//
// Concurrency: every method of SegmentAccountant runs with the accountant lock held (IoBufs owns
// the lock), or on an accountant the start still owns alone. The SegmentCleaner has a mutex of its
// own, always taken after the accountant lock and held for one map operation only.
#pragma once

#include <atomic>
#include <cstdint>
#include <dravo/error.hpp>
#include <dravo/types.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tl/expected.hpp>
#include <unordered_set>
#include <variant>
#include <vector>

#include "file_io.hpp"
#include "threadpool.hpp"

namespace dravo::pagecache {

using VoidResult = tl::expected<void, Error>;

// What the accountant needs to know of one page fragment (the page cache's per-fragment record
// carries more): where it lies and how many log bytes it takes.
struct SegmentFragment {
  Lsn lsn = 0;
  DiskPointer pointer;
  std::uint64_t log_size = 0;
};

std::string fragment_debug(const SegmentFragment& f);

struct SegmentFree {
  std::optional<Lsn> previous_lsn;
};

struct SegmentActive {
  Lsn lsn = 0;
  std::uint64_t rss = 0;
  std::uint64_t deferred_replaced_rss = 0;
  std::set<PageId> deferred_replaced_pids;
  std::set<PageId> pids;
  Lsn latest_replacement_lsn = 0;
  std::unordered_set<Lsn> can_free_upon_deactivation;
  std::unordered_set<Lsn> deferred_rm_blob;
};

struct SegmentInactive {
  Lsn lsn = 0;
  std::uint64_t rss = 0;
  std::set<PageId> pids;
  std::uint64_t max_pids = 0;
  std::uint64_t replaced_pids = 0;
  Lsn latest_replacement_lsn = 0;
};

struct SegmentDraining {
  Lsn lsn = 0;
  std::uint64_t max_pids = 0;
  std::uint64_t replaced_pids = 0;
  Lsn latest_replacement_lsn = 0;
};

// The state of one slot.
class Segment {
 public:
  using Repr = std::variant<SegmentFree, SegmentActive, SegmentInactive, SegmentDraining>;

  Segment() = default;
  explicit Segment(Repr r) : repr_(std::move(r)) {}

  bool is_free() const { return std::holds_alternative<SegmentFree>(repr_); }
  bool is_active() const { return std::holds_alternative<SegmentActive>(repr_); }
  bool is_inactive() const { return std::holds_alternative<SegmentInactive>(repr_); }
  bool is_draining() const { return std::holds_alternative<SegmentDraining>(repr_); }
  Repr& repr() { return repr_; }
  const Repr& repr() const { return repr_; }

  // Stops the process on a Free segment.
  Lsn lsn() const;

  void free_to_active(Lsn lsn);
  void insert_pid(PageId pid, Lsn lsn, std::uint64_t size);
  // Takes one page's bytes off after a replacement written at segment Lsn `r`.
  void remove_pid(PageId pid, Lsn r, std::uint64_t size);
  std::set<PageId> inactive_to_draining(Lsn lsn);
  void draining_to_free(Lsn lsn);
  void defer_free_lsn(Lsn lsn);
  // Removes the blobs whose deletion waited for this moment (under `blob_root`) and returns the
  // segments whose freeing waited for it.
  std::unordered_set<Lsn> active_to_inactive(Lsn lsn, const std::filesystem::path& db_dir);

  std::string debug() const;

 private:
  Repr repr_{SegmentFree{}};
};

// Pages still to be rewritten out of segments chosen for cleaning, by slot start.
//
// A slot is given back only once every page counted in it has left, so the pops serve the slot
// with the fewest pages still listed (the lowest slot among equals): each rewrite then brings a
// free slot nearest. The accountant forgets a page here as soon as it leaves a listed slot by
// any write, so the lists hold only pages that still live there and a pop is rarely wasted on a
// page that has already gone.
class SegmentCleaner {
 public:
  void add(LogOffset slot, std::set<PageId> pids);
  void remove(LogOffset slot);
  // The page has left the slot: no need to rewrite it out of there.
  void forget(LogOffset slot, PageId pid);
  // The lowest pid of the slot with the fewest pids listed, taken off the map. Slots whose list
  // has run empty are dropped on the way.
  std::optional<std::pair<PageId, LogOffset>> pop();
  std::map<LogOffset, std::set<PageId>> snapshot() const;

 private:
  void unindex(std::map<LogOffset, std::set<PageId>>::iterator it);
  void index(std::map<LogOffset, std::set<PageId>>::iterator it);

  mutable std::mutex mu_;  // guards to_clean_ and by_size_
  std::map<LogOffset, std::set<PageId>> to_clean_;
  // (pids listed, slot) of every entry of to_clean_.
  std::set<std::pair<std::size_t, LogOffset>> by_size_;
};

// An accounting operation deferred by a page update that found the accountant lock taken.
struct SegmentOpLink {
  PageId pid = 0;
  SegmentFragment info;
};
struct SegmentOpReplace {
  PageId pid = 0;
  Lsn lsn = 0;
  std::vector<SegmentFragment> old_infos;
  SegmentFragment new_info;
};
using SegmentOp = std::variant<SegmentOpLink, SegmentOpReplace>;

// Shortens "db" to a length and makes that durable; built by the owner of the file handle.
using TruncateFn = std::function<VoidResult(LogOffset new_len)>;

// Sets the length of "db" and makes it durable (fsync), as a truncation task does.
TruncateFn truncate_file_fn(std::shared_ptr<io::File> file);

// One truncation of "db", queued on the IO pool. Whoever claims it first runs it: the pool task,
// or a waiter in sa_next that must not block on a pool that may be busy with tasks waiting for the
// accountant lock it holds.
class Truncation {
 public:
  Truncation(TruncateFn fn, LogOffset len);
  // Runs the truncation on the IO pool (unless already claimed).
  void queue(const std::shared_ptr<Truncation>& self);
  // Its outcome: runs it here when nobody has started it yet, otherwise waits.
  VoidResult await();

 private:
  VoidResult run();
  TruncateFn fn_;
  LogOffset len_;
  std::atomic<bool> claimed_{false};
  std::optional<OneShotFiller<VoidResult>> filler_;
  OneShot<VoidResult> outcome_;
};

struct SegmentAccountant {
  std::uint64_t segment_size = 0;
  std::filesystem::path db_dir;
  TruncateFn truncate;
  std::vector<Segment> segments;
  std::set<LogOffset> free_list;
  LogOffset tip = 0;
  Lsn max_stabilized_lsn = -1;
  std::shared_ptr<SegmentCleaner> segment_cleaner;
  std::map<Lsn, LogOffset> ordering;
  std::map<LogOffset, std::shared_ptr<Truncation>> pending_truncations;

  SegmentAccountant(std::uint64_t segment_size, std::filesystem::path db_dir, TruncateFn truncate,
                    std::shared_ptr<SegmentCleaner> cleaner);

  std::size_t slot_index(LogOffset o) const { return static_cast<std::size_t>(o / segment_size); }
  Lsn segment_lsn(Lsn l) const { return l - l % static_cast<Lsn>(segment_size); }
  Segment& slot(std::size_t i);

  void mark_link(PageId pid, const SegmentFragment& info);
  VoidResult mark_replace(PageId pid, Lsn lsn, const std::vector<SegmentFragment>& old_infos,
                          const SegmentFragment& new_info);
  VoidResult apply(const SegmentOp& op);
  VoidResult possibly_clean_or_free_segment(std::size_t idx, Lsn lsn);
  VoidResult stabilize(Lsn stable);

  // The slot for the new segment starting at `lsn`.
  tl::expected<LogOffset, Error> sa_next(Lsn lsn);
  VoidResult free_segment(LogOffset o);
  // Waits for every pending truncation (used by the start).
  VoidResult wait_for_truncations();
  // Gives the blocks of every listed free slot below the tip back to the file system, so free
  // slots in the middle of "db" take no disk space while the database is closed. A free slot
  // holds nothing anyone reads again, so it may read as zeros. Done at a clean close, when no
  // slot can be handed out any more: on the running log a punch would wait for the write-out of
  // the slot's dirty pages with the accountant lock held. A failure is only logged.
  //
  // With `log_durable` (the whole log has been written and fsynced) this includes the free slots
  // not yet listed because the segment that took over their last pages is still Active: what
  // they waited for, that segment reaching the disk, has happened, and the next start counts no
  // page in them either.
  void release_free_slots(io::File& file, bool log_durable);

 private:
  void truncate_to(LogOffset t);
};

// Deletes one blob file; a failure is only logged.
void remove_blob(Lsn blob_lsn, const std::filesystem::path& db_dir);
std::filesystem::path blob_path(const std::filesystem::path& db_dir, Lsn blob_lsn);

}  // namespace dravo::pagecache
