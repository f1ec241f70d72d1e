/*
 * Tracks every slot of the log file through Free, Active, Inactive, Draining and back to Free, to
 * decide when its space can be cleaned, reused or cut off. sa_next activates a slot, mark_link and
 * mark_replace move pages and bytes between segments, stabilize deactivates segments lying wholly
 * below the stable Lsn, and possibly_clean_or_free_segment drains sparse ones and frees emptied
 * ones. SegmentCleaner lists pages to rewrite out of draining slots, and Truncation shortens the
 * file on the pool or on a waiting thread. A slot whose last replacement sits in a still Active
 * segment is listed as free only once that segment is deactivated.
 */
#include "pagecache/segment.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <climits>
#include <system_error>

#include "fatal.hpp"
#include "log_targets.hpp"
#include "logging/log.hpp"

namespace dravo::pagecache {
namespace {

// Formats the message and ends in fatal. It does not return, so the code after a failed check may
// rely on the condition.
template <class... A>
[[noreturn]] void die(fmt::format_string<A...> f, A&&... a) {
  fatal(fmt::format(f, std::forward<A>(a)...));
}

std::string set_debug(const std::set<PageId>& s) {
  return fmt::format("{{{}}}", fmt::join(s, ", "));
}
// Elements come in hash order, so two equal sets may print differently.
std::string set_debug(const std::unordered_set<Lsn>& s) {
  return fmt::format("{{{}}}", fmt::join(s, ", "));
}

std::string infos_debug(const std::vector<SegmentFragment>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += fragment_debug(v[i]);
  }
  return out + "]";
}

}  // namespace

std::string fragment_debug(const SegmentFragment& f) {
  return fmt::format("CacheInfo {{ lsn: {}, pointer: {}, log_size: {} }}", f.lsn, f.pointer.debug(),
                     f.log_size);
}

// ---- Segment ------------------------------------------------------------------------------

Lsn Segment::lsn() const {
  // SegmentFree has no lsn member, only the optional previous one, so the branch must be chosen at
  // compile time for the visitor to build.
  return std::visit(
      [](const auto& s) -> Lsn {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, SegmentFree>) {
          fatal("called lsn on Segment::Free");
        } else {
          return s.lsn;
        }
      },
      repr_);
}

void Segment::free_to_active(Lsn lsn) {
  LOG_TRACE(kSegmentLog, "setting Segment to Active with new lsn {}", lsn);
  DRAVO_ASSERT(is_free());
  SegmentActive a;
  a.lsn = lsn;
  repr_ = std::move(a);
}

// The page set counts a page once however many fragments it has here, while rss adds up each
// fragment: page 7 linked with 100 and then 50 bytes gives one pid and 150 bytes.
void Segment::insert_pid(PageId pid, Lsn lsn, std::uint64_t size) {
  auto* a = std::get_if<SegmentActive>(&repr_);
  if (!a) die("called insert_pid on {}", debug());
  if (a->lsn != lsn) die("insert_pid specified lsn {} for pid {} in segment {}", lsn, pid, debug());
  a->pids.insert(pid);
  a->rss += size;
}

// `r` is the start Lsn of the segment that received the replacement. When it equals this segment's
// own Lsn the page still lives here, so only its bytes go and the page is not counted as having
// left. Call it once per page and slot, with the summed size, since the Inactive and Draining
// states count calls.
void Segment::remove_pid(PageId pid, Lsn r, std::uint64_t size) {
  if (is_free()) die("called remove pid {} on Segment::Free", pid);
  DRAVO_ASSERT(r >= lsn());
  // An Active segment leaves pids and rss alone and notes the losses beside them;
  // active_to_inactive settles both at once. If page 7 with 300 bytes moves from segment 4096 to
  // segment 8192, 7 joins the deferred pids and 300 the deferred bytes.
  if (auto* a = std::get_if<SegmentActive>(&repr_)) {
    if (r != a->lsn) a->deferred_replaced_pids.insert(pid);
    a->deferred_replaced_rss += size;
    a->latest_replacement_lsn = std::max(a->latest_replacement_lsn, r);
  } else if (auto* i = std::get_if<SegmentInactive>(&repr_)) {
    if (r != i->lsn) {
      i->pids.erase(pid);
      i->replaced_pids += 1;
    }
    DRAVO_ASSERT(i->rss >= size);
    i->rss -= size;
    i->latest_replacement_lsn = std::max(i->latest_replacement_lsn, r);
  } else if (auto* d = std::get_if<SegmentDraining>(&repr_)) {
    // Live bytes no longer matter once a segment is draining; only the count of departed pages
    // decides when it can be freed.
    if (r != d->lsn) d->replaced_pids += 1;
    d->latest_replacement_lsn = std::max(d->latest_replacement_lsn, r);
  }
}

std::set<PageId> Segment::inactive_to_draining(Lsn lsn) {
  LOG_TRACE(kSegmentLog, "setting Segment with lsn {} to Draining", this->lsn());
  auto* i = std::get_if<SegmentInactive>(&repr_);
  if (!i) die("called inactive_to_draining on {}", debug());
  if (!(lsn >= i->lsn)) fatal("assertion failed: lsn >= inactive.lsn");
  // `i` points into repr_, so everything needed is taken out before the assignment below destroys
  // the Inactive state. The returned pids are the pages still living here, which the callers hand
  // to SegmentCleaner::add.
  std::set<PageId> pids = std::move(i->pids);
  SegmentDraining d{i->lsn, i->max_pids, i->replaced_pids, i->latest_replacement_lsn};
  repr_ = d;
  return pids;
}

void Segment::draining_to_free(Lsn lsn) {
  Lsn old_lsn = this->lsn();
  LOG_TRACE(kSegmentLog, "setting Segment with lsn {} to Free", old_lsn);
  DRAVO_ASSERT(is_draining());
  if (!(lsn >= old_lsn)) fatal("assertion failed: lsn >= old_lsn");
  // The old Lsn is kept because the slot's entry in `ordering` outlives this step; free_segment
  // uses it to erase that entry.
  repr_ = SegmentFree{old_lsn};
}

void Segment::defer_free_lsn(Lsn lsn) {
  auto* a = std::get_if<SegmentActive>(&repr_);
  if (!a) die("called defer_free_lsn on segment {}", debug());
  a->can_free_upon_deactivation.insert(lsn);
}

// Settles what was deferred while the segment was Active. max_pids is fixed here at the number of
// distinct pages ever linked, and replaced_pids starts at those already gone, so the segment is
// empty when the two meet. With pages {1, 2, 3} and 2 replaced elsewhere, max_pids is 3,
// replaced_pids 1 and the remaining pids {1, 3}.
std::unordered_set<Lsn> Segment::active_to_inactive(Lsn lsn, const std::filesystem::path& db_dir) {
  auto* a = std::get_if<SegmentActive>(&repr_);
  if (!a) die("called active_to_inactive on {}", debug());
  LOG_TRACE(kSegmentLog, "setting Segment with lsn {} to Inactive", a->lsn);
  if (!(lsn >= a->lsn)) fatal("assertion failed: lsn >= active.lsn");
  for (Lsn b : a->deferred_rm_blob) {
    LOG_TRACE(kSegmentLog, "removing blob {} while transitioning segment lsn {} to Inactive", b,
              lsn);
    remove_blob(b, db_dir);
  }
  DRAVO_ASSERT(a->rss >= a->deferred_replaced_rss);
  SegmentInactive in;
  in.lsn = lsn;
  in.rss = a->rss - a->deferred_replaced_rss;
  in.max_pids = a->pids.size();
  in.replaced_pids = a->deferred_replaced_pids.size();
  in.latest_replacement_lsn = a->latest_replacement_lsn;
  for (PageId p : a->pids)
    if (!a->deferred_replaced_pids.count(p)) in.pids.insert(p);
  // Must be moved out before repr_ is overwritten, since `a` points into the old state.
  auto ret = std::move(a->can_free_upon_deactivation);
  repr_ = std::move(in);
  return ret;
}

std::string Segment::debug() const {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, SegmentFree>) {
          // This text is a plain string and not a format, so its braces are single where the
          // formats double them.
          return s.previous_lsn
                     ? fmt::format("Free(Free {{ previous_lsn: Some({}) }})", *s.previous_lsn)
                     : std::string("Free(Free { previous_lsn: None })");
        } else if constexpr (std::is_same_v<S, SegmentActive>) {
          return fmt::format(
              "Active(Active {{ lsn: {}, rss: {}, deferred_replaced_rss: {}, "
              "deferred_replaced_pids: {}, pids: {}, "
              "latest_replacement_lsn: {}, can_free_upon_deactivation: {}, deferred_rm_blob: {} "
              "}})",
              s.lsn, s.rss, s.deferred_replaced_rss, set_debug(s.deferred_replaced_pids),
              set_debug(s.pids), s.latest_replacement_lsn, set_debug(s.can_free_upon_deactivation),
              set_debug(s.deferred_rm_blob));
        } else if constexpr (std::is_same_v<S, SegmentInactive>) {
          return fmt::format(
              "Inactive(Inactive {{ lsn: {}, rss: {}, pids: {}, max_pids: {}, replaced_pids: {}, "
              "latest_replacement_lsn: {} }})",
              s.lsn, s.rss, set_debug(s.pids), s.max_pids, s.replaced_pids,
              s.latest_replacement_lsn);
        } else {
          return fmt::format(
              "Draining(Draining {{ lsn: {}, max_pids: {}, replaced_pids: {}, "
              "latest_replacement_lsn: {} }})",
              s.lsn, s.max_pids, s.replaced_pids, s.latest_replacement_lsn);
        }
      },
      repr_);
}

// ---- SegmentCleaner ------------------------------------------------------------------------

void SegmentCleaner::index(std::map<LogOffset, std::set<PageId>>::iterator it) {
  // The key holds the current list length, so a list may change only between unindex and index.
  // Changing it while indexed would leave a stale key that unindex could no longer find.
  by_size_.emplace(it->second.size(), it->first);
}

void SegmentCleaner::unindex(std::map<LogOffset, std::set<PageId>>::iterator it) {
  by_size_.erase({it->second.size(), it->first});
}

void SegmentCleaner::add(LogOffset slot, std::set<PageId> pids) {
  std::lock_guard lk(mu_);
  auto [it, inserted] = to_clean_.emplace(slot, std::move(pids));
  // A slot may be listed only once. Both callers add it while turning it from Inactive to
  // Draining, which happens once in the life of a segment.
  if (!inserted) fatal("assertion failed: prev.is_none()");
  index(it);
}

void SegmentCleaner::remove(LogOffset slot) {
  std::lock_guard lk(mu_);
  auto it = to_clean_.find(slot);
  // An absent slot is normal: pop may already have dropped its empty list before free_segment gets
  // here.
  if (it == to_clean_.end()) return;
  unindex(it);
  to_clean_.erase(it);
}

void SegmentCleaner::forget(LogOffset slot, PageId pid) {
  std::lock_guard lk(mu_);
  auto it = to_clean_.find(slot);
  if (it == to_clean_.end() || !it->second.count(pid)) return;
  unindex(it);
  it->second.erase(pid);
  index(it);
}

// With slot 0 listing {3, 7} and slot 4096 listing {5}, the first pop gives page 5 of slot 4096
// and leaves an empty list there. The next pop drops that list and gives page 3 of slot 0.
std::optional<std::pair<PageId, LogOffset>> SegmentCleaner::pop() {
  std::lock_guard lk(mu_);
  while (!by_size_.empty()) {
    auto it = to_clean_.find(by_size_.begin()->second);
    DRAVO_ASSERT(it != to_clean_.end());
    unindex(it);
    if (it->second.empty()) {
      to_clean_.erase(it);
      continue;
    }
    PageId pid = *it->second.begin();
    it->second.erase(it->second.begin());
    index(it);
    return std::pair{pid, it->first};
  }
  return std::nullopt;
}

std::map<LogOffset, std::set<PageId>> SegmentCleaner::snapshot() const {
  std::lock_guard lk(mu_);
  return to_clean_;
}

TruncateFn truncate_file_fn(std::shared_ptr<io::File> file) {
  return [file = std::move(file)](LogOffset len) -> VoidResult {
    // The length is set before the sync, so that success means the new length itself has been made
    // durable.
    if (auto r = file->set_len(len); !r) return tl::unexpected(Error::io(std::move(r.error())));
    if (auto r = file->sync_all(); !r) return tl::unexpected(Error::io(std::move(r.error())));
    return {};
  };
}

// ---- Truncation ----------------------------------------------------------------------------

Truncation::Truncation(TruncateFn fn, LogOffset len) : fn_(std::move(fn)), len_(len) {
  auto [filler, shot] = oneshot_pair<VoidResult>();
  filler_.emplace(std::move(filler));
  outcome_ = std::move(shot);
}

VoidResult Truncation::run() {
  LOG_DEBUG(kSegmentLog, "truncating file to length {}", len_);
  // File lengths are signed 64-bit values, so a larger length is refused with EINVAL before the
  // file is touched.
  if (len_ > static_cast<LogOffset>(INT64_MAX)) return tl::unexpected(Error::io_errno(EINVAL));
  return fn_(len_);
}

void Truncation::queue(const std::shared_ptr<Truncation>& self) {
  // The task owns the job (and through it the file handle) until it has run.
  (void)threadpool_spawn([job = self] {
    // exchange returns the earlier value, so exactly one of this task and await sees false and
    // runs the job. The loser here just returns, and the waiter already has the result in hand.
    if (job->claimed_.exchange(true, std::memory_order_acq_rel)) return;
    VoidResult r = job->run();
    job->fn_ = nullptr;  // let go of the file before anyone learns the outcome
    std::move(*job->filler_).fill(std::move(r));
  });
}

// Call it at most once per job, because waiting consumes outcome_. When the claim succeeds here
// the result is returned directly and the filler stays unused.
VoidResult Truncation::await() {
  if (!claimed_.exchange(true, std::memory_order_acq_rel)) {
    VoidResult r = run();
    fn_ = nullptr;
    return r;
  }
  std::optional<VoidResult> r = std::move(outcome_).wait();
  if (!r)
    return tl::unexpected(Error::io(
        base::IoError::custom(base::IoErrorKind::Other, "truncation ended without an outcome")));
  return std::move(*r);
}

// ---- SegmentAccountant ---------------------------------------------------------------------

SegmentAccountant::SegmentAccountant(std::uint64_t seg_size, std::filesystem::path dir,
                                     TruncateFn trunc, std::shared_ptr<SegmentCleaner> cleaner)
    : segment_size(seg_size),
      db_dir(std::move(dir)),
      truncate(std::move(trunc)),
      segment_cleaner(std::move(cleaner)) {
  if (!segment_cleaner) segment_cleaner = std::make_shared<SegmentCleaner>();
}

// Grows the vector with Free segments on demand. Growth invalidates references and pointers to
// other segments, so don't hold one across a call for a higher slot.
Segment& SegmentAccountant::slot(std::size_t i) {
  if (segments.size() <= i) segments.resize(i + 1);
  return segments[i];
}

void SegmentAccountant::mark_link(PageId pid, const SegmentFragment& info) {
  LOG_TRACE(kSegmentLog, "mark_link pid {} at cache info {}", pid, fragment_debug(info));
  // The offset finds the slot and the Lsn proves that it still holds the expected segment. With
  // 4096-byte segments, Lsn 9000 belongs to the segment starting at 8192. The Free test must come
  // first, since lsn() stops the process on a Free slot.
  std::size_t i = slot_index(info.pointer.offset);
  Segment& seg = slot(i);
  Lsn l = segment_lsn(info.lsn);
  if (seg.is_free() || seg.lsn() != l)
    die("segment somehow got reused by the time a link was marked on it. expected lsn: {} actual: "
        "{}",
        l, seg.is_free() ? std::string("Free") : std::to_string(seg.lsn()));
  // insert_pid accepts only an Active segment, so a link must be marked before stabilize
  // deactivates the segment it lies in.
  seg.insert_pid(pid, l, info.log_size);
}

// Links the new fragment first, then takes the old ones off slot by slot, and lets each touched
// slot be cleaned or freed if this made it sparse or empty.
VoidResult SegmentAccountant::mark_replace(PageId pid, Lsn lsn,
                                           const std::vector<SegmentFragment>& old_infos,
                                           const SegmentFragment& new_info) {
  mark_link(pid, new_info);
  Lsn r = segment_lsn(lsn);
  LOG_TRACE(kSegmentLog, "mark_replace pid {} from cache infos {} to cache info {} with lsn {}",
            pid, infos_debug(old_infos), fragment_debug(new_info), r);
  std::size_t n = slot_index(new_info.pointer.offset);
  (void)slot(n);

  // Only a relocation by cleaning keeps the old blob file: its new message names that same file.
  // Any other replacement of a page held in one blob drops the file like every replaced blob,
  // or "blobs" would grow with every rewrite of a large node.
  const bool keep_blob = old_infos.size() == 1 && old_infos[0].pointer.is_blob() &&
                         new_info.pointer.is_blob() &&
                         new_info.pointer.blob_lsn == old_infos[0].pointer.blob_lsn;

  // Fragments are summed per slot so that remove_pid runs once for each. Fragments of 100 and 50
  // bytes in slot 3 become one call with 150; two calls would count the page as leaving twice, and
  // replaced_pids could miss or wrongly reach max_pids.
  std::map<std::size_t, std::uint64_t> sizes;
  for (const SegmentFragment& old : old_infos) {
    if (!keep_blob && old.pointer.is_blob()) {
      LOG_TRACE(kSegmentLog, "queueing blob removal for {} in our own segment",
                old.pointer.debug());
      Segment& target = slot(n);
      if (auto* a = std::get_if<SegmentActive>(&target.repr())) {
        // The file outlives the replacement's segment being Active. Until then the replacement may
        // not be on disk, and the old message still names this blob.
        a->deferred_rm_blob.insert(old.pointer.blob_lsn);
      } else if (target.is_free()) {
        fatal("remove_blob called on a Free Segment");
      } else {
        LOG_TRACE(kSegmentLog,
                  "directly removing blob {} that was referred-to in a segment that has already "
                  "been marked as "
                  "Inactive or Draining.",
                  old.pointer.blob_lsn);
        remove_blob(old.pointer.blob_lsn, db_dir);
      }
    }
    std::size_t k = slot_index(old.pointer.offset);
    (void)slot(k);
    sizes[k] += old.log_size;
  }
  for (auto [k, z] : sizes) {
    LOG_TRACE(kSegmentLog, "removing pid {} at lsn {} from segment {}", pid, r,
              segments[k].debug());
    segments[k].remove_pid(pid, r, z);
    // This must precede the call below, which may free the slot. A page rewritten into the same
    // segment stays listed, as it has not left.
    if (segments[k].is_draining() && r != segments[k].lsn())
      segment_cleaner->forget(static_cast<LogOffset>(k) * segment_size, pid);
    if (auto res = possibly_clean_or_free_segment(k, new_info.lsn); !res) return res;
  }
  return {};
}

VoidResult SegmentAccountant::apply(const SegmentOp& op) {
  if (const auto* l = std::get_if<SegmentOpLink>(&op)) {
    mark_link(l->pid, l->info);
    return {};
  }
  const auto& r = std::get<SegmentOpReplace>(op);
  return mark_replace(r.pid, r.lsn, r.old_infos, r.new_info);
}

VoidResult SegmentAccountant::possibly_clean_or_free_segment(std::size_t idx, Lsn lsn) {
  LogOffset s = static_cast<LogOffset>(idx) * segment_size;
  Segment& seg = slot(idx);
  if (auto* in = std::get_if<SegmentInactive>(&seg.repr())) {
    // Integer division puts the limit just under 51 percent: with 4096-byte segments, 2088 live
    // bytes give 50 and drain the segment, while 2089 give 51 and do not.
    if (in->rss * 100 / segment_size <= 50) {
      LOG_TRACE(kSegmentLog, "SA inserting {} into to_clean from possibly_clean_or_free_segment",
                s);
      segment_cleaner->add(s, seg.inactive_to_draining(lsn));
    }
  }
  DRAVO_ASSERT(!seg.is_free());
  auto* d = std::get_if<SegmentDraining>(&seg.repr());
  // A segment that has just begun draining falls through to this test, so one with no pages left
  // is freed in the same call.
  if (!d || d->replaced_pids != d->max_pids) return {};
  // Both values are copied because draining_to_free replaces the state `d` points into.
  Lsn q = d->latest_replacement_lsn;
  Lsn old_lsn = d->lsn;
  seg.draining_to_free(lsn);
  // `q` names the segment that took the latest replacement. While it is Active its data may not be
  // stable, and reusing this slot could destroy the only durable copy of a page. The slot then
  // stays Free but unlisted, with its `ordering` entry kept so that stabilize can find it by
  // old_lsn. If `q` is no longer in `ordering`, nothing holds the slot back.
  if (auto it = ordering.find(q); it != ordering.end()) {
    Segment& t = slot(slot_index(it->second));
    if (t.is_active()) {
      LOG_TRACE(kSegmentLog, "deferring free of segment {} in possibly_clean_or_free_segment", s);
      t.defer_free_lsn(old_lsn);
      return {};
    }
    if (!(q <= max_stabilized_lsn))
      fatal("assertion failed: replacement_lsn <= self.max_stabilized_lsn");
  }
  return free_segment(s);
}

VoidResult SegmentAccountant::stabilize(Lsn stable) {
  const Lsn seg = static_cast<Lsn>(segment_size);
  // Rounds down to the start of the last segment that ends at or below `stable`. With 4096-byte
  // segments, 12288 gives 8192 and 10000 gives 4096. Anything under 4096 gives -4096, below the
  // initial -1, so nothing is deactivated.
  Lsn n = (stable / seg - 1) * seg;
  LOG_TRACE(kSegmentLog, "stabilize({}), normalized: {}, last: {}", stable, n, max_stabilized_lsn);
  if (max_stabilized_lsn >= n) {
    LOG_TRACE(kSegmentLog,
              "expected stabilization lsn {} to be greater than the previous value of {}", n,
              max_stabilized_lsn);
    return {};
  }
  // The Lsns are collected first because freeing segments erases entries from `ordering` during
  // the loop below.
  std::vector<Lsn> to_deactivate;
  for (auto it = ordering.upper_bound(max_stabilized_lsn); it != ordering.end() && it->first <= n;
       ++it)
    to_deactivate.push_back(it->first);
  // Set before the loop, since possibly_clean_or_free_segment checks replacement Lsns against it.
  max_stabilized_lsn = n;

  for (Lsn l : to_deactivate) {
    auto oit = ordering.find(l);
    if (oit == ordering.end()) continue;  // freed by an earlier deactivation of this pass
    LogOffset o = oit->second;
    std::size_t i = slot_index(o);
    LOG_TRACE(kSegmentLog, "deactivating segment with lid {} lsn {}: {}", o, l, slot(i).debug());
    if (segments[i].is_active()) {
      // These slots were emptied earlier and waited only for this segment. Their `ordering`
      // entries must still exist, as only free_segment erases them.
      for (Lsn f : segments[i].active_to_inactive(l, db_dir)) {
        auto fit = ordering.find(f);
        DRAVO_ASSERT(fit != ordering.end());
        LogOffset o2 = fit->second;
        DRAVO_ASSERT(o2 != o);
        if (auto r = free_segment(o2); !r) return r;
      }
    }
    if (auto r = possibly_clean_or_free_segment(i, l); !r) return r;

    std::uint64_t free_count = 0, inactive_count = 0;
    std::optional<std::size_t> last_inactive;
    for (std::size_t k = 0; k < segments.size(); ++k) {
      if (segments[k].is_free()) ++free_count;
      if (segments[k].is_inactive()) {
        ++inactive_count;
        last_inactive = k;
      }
    }
    // Once free slots make up about half the total, one more segment is drained even if it is well
    // filled. With 6 inactive, 7 free slots give 700 / 14 = 50 and qualify, while 6 give 600 / 13
    // = 46 and do not. The highest inactive slot is taken, because emptying the end of the file is
    // what lets the tip move down.
    if (inactive_count >= 6 && free_count * 100 / (1 + free_count + inactive_count) >= 50) {
      std::size_t k = *last_inactive;
      segment_cleaner->add(static_cast<LogOffset>(k) * segment_size,
                           segments[k].inactive_to_draining(l));
    }
  }
  return {};
}

tl::expected<LogOffset, Error> SegmentAccountant::sa_next(Lsn lsn) {
  if (lsn % static_cast<Lsn>(segment_size) != 0) fatal("unaligned Lsn provided to next!");
  LOG_TRACE(kSegmentLog, "evaluating free list {} in SA::next", set_debug(free_list));
  LogOffset o;
  if (!free_list.empty()) {
    // The lowest free slot goes first, which keeps live data near the front and leaves the end
    // free to be cut off.
    o = *free_list.begin();
    free_list.erase(free_list.begin());
  } else {
    std::vector<std::shared_ptr<Truncation>> waiting;
    // A cut still pending at or above the tip could run after the file has grown again and chop
    // off new data, so each is finished first. With the tip at 8192 and cuts to 8192 and 12288
    // pending, both are awaited before offset 8192 is handed out. On failure the error returns
    // before the tip or any segment changes.
    for (auto it = pending_truncations.lower_bound(tip); it != pending_truncations.end();) {
      waiting.push_back(std::move(it->second));
      it = pending_truncations.erase(it);
    }
    for (auto& t : waiting) {
      if (VoidResult r = t->await(); !r) {
        LOG_ERROR(kSegmentLog, "failed to shrink file: {}", r.error().debug());
        return tl::unexpected(std::move(r.error()));
      }
    }
    o = tip;
    tip += segment_size;
    LOG_TRACE(kSegmentLog, "advancing file tip from {} to {}", o, tip);
  }
  slot(slot_index(o)).free_to_active(lsn);
  ordering[lsn] = o;
  LOG_DEBUG(kSegmentLog, "segment accountant returning offset: {} for lsn {} on deck: {}", o, lsn,
            set_debug(free_list));
  if (o > static_cast<LogOffset>(INT64_MAX)) fatal("slot start does not fit a signed 64-bit value");
  if (lsn < static_cast<Lsn>(o))
    die("lsn {} should always be greater than or equal to lid {}", lsn, o);
  return o;
}

// The segment must already be in the Free state; this makes its slot available to sa_next and
// forgets its old Lsn. Unlisted or deferred slots become reusable only through here.
VoidResult SegmentAccountant::free_segment(LogOffset o) {
  LOG_DEBUG(kSegmentLog, "freeing segment {}", o);
  LOG_TRACE(kSegmentLog, "free list before free {}", set_debug(free_list));
  segment_cleaner->remove(o);
  std::size_t i = slot_index(o);
  Segment& seg = slot(i);
  if (o >= tip)
    die("freed a segment at {} above our current file tip {}, please report this bug!", o, tip);
  if (!seg.is_free()) fatal("assertion failed: self.segments[idx].is_free()");
  if (free_list.count(o)) fatal("double-free of a segment occurred");
  free_list.insert(o);
  if (auto prev = std::get<SegmentFree>(seg.repr()).previous_lsn) {
    LOG_TRACE(kSegmentLog, "removing segment {} with lsn {} from ordering", o, *prev);
    ordering.erase(*prev);
  }
  // Cuts free slots off the end but keeps at least one listed, so the next segment need not extend
  // the file. With 4096-byte segments, tip 16384 and free slots {4096, 12288}, slot 12288 is cut,
  // the tip becomes 12288 and the loop stops with 4096 left.
  while (tip != 0 && free_list.size() >= 2) {
    LogOffset t = tip - segment_size;
    if (!free_list.count(t)) break;
    free_list.erase(t);
    truncate_to(t);
  }
  return {};
}

void SegmentAccountant::truncate_to(LogOffset t) {
  LOG_TRACE(kSegmentLog, "asynchronously truncating file to length {}", t);
  if (t % segment_size != 0) fatal("new length must be io-buf-len aligned");
  // The tip drops at once, before the file is shortened. sa_next relies on pending_truncations to
  // learn which cuts are still outstanding.
  tip = t;
  if (free_list.count(t)) fatal("double-free of a segment occurred");
  auto job = std::make_shared<Truncation>(truncate, t);
  if (!pending_truncations.emplace(t, job).second)
    die("somehow segment {} was truncated before the previous truncation completed", t);
  job->queue(job);
}

VoidResult SegmentAccountant::wait_for_truncations() {
  auto pending = std::move(pending_truncations);
  pending_truncations.clear();
  VoidResult first;
  // Every job is awaited even after a failure, so none is still running on return; the error kept
  // is that of the shortest length that failed.
  for (auto& [len, t] : pending) {
    VoidResult r = t->await();
    if (!r && first) first = std::move(r);
  }
  return first;
}

void SegmentAccountant::release_free_slots(io::File& file, bool log_durable) {
  auto releasable = [&](std::size_t i) {
    const LogOffset o = static_cast<LogOffset>(i) * segment_size;
    // The tip test is needed because `segments` keeps its entries for slots already cut off the
    // file.
    return o < tip && segments[i].is_free() && (log_durable || free_list.count(o));
  };
  // Neighbouring free slots go in one call: a punch costs the file system about as much for one
  // slot as for a run of them.
  for (std::size_t i = 0; i < segments.size();) {
    if (!releasable(i)) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < segments.size() && releasable(end)) ++end;
    const LogOffset o = static_cast<LogOffset>(i) * segment_size;
    // With 4096-byte segments, free slots 2 and 3 become one call for 8192 bytes at offset 8192.
    if (auto r = file.punch_hole(o, (end - i) * segment_size); !r)
      LOG_DEBUG(kSegmentLog, "could not release the blocks of the free slots at {}..{}: {}", o,
                static_cast<LogOffset>(end) * segment_size, r.error().display());
    i = end;
  }
}

// ---- blobs ---------------------------------------------------------------------------------

std::filesystem::path blob_path(const std::filesystem::path& db_dir, Lsn blob_lsn) {
  return db_dir / "blobs" / std::to_string(blob_lsn);
}

void remove_blob(Lsn blob_lsn, const std::filesystem::path& db_dir) {
  std::filesystem::path p = blob_path(db_dir, blob_lsn);
  std::error_code ec;
  if (std::filesystem::remove(p, ec)) {
    LOG_TRACE("dravo::pagecache::blob_io", "successfully removed blob at {:?}", p.string());
  } else {
    // std::filesystem::remove returns false without setting an error when the file does not exist,
    // so a code is filled in to give the log line a reason.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    LOG_DEBUG("dravo::pagecache::blob_io", "removing blob at {:?} failed: {}", p.string(),
              fmt::format("{} (os error {})", ec.message(), ec.value()));
  }
}

}  // namespace dravo::pagecache
