#include "pagecache/recovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "base/debug_text.hpp"
#include "base/utf8.hpp"
#include "global_error.hpp"
#include "log_targets.hpp"
#include "logging/log.hpp"
#include "pagecache/iterator.hpp"
#include "pagecache/parallel_io_unix.hpp"
#include "pagecache/segment_recovery.hpp"
#include "pagecache/snapshot.hpp"
#include "threadpool.hpp"

namespace dravo::pagecache {

namespace {

using Ordering = std::map<Lsn, LogOffset>;

}  // namespace

Error no_database(const Inner& config) {
  return Error::io(base::IoError::custom(
      base::IoErrorKind::NotFound,
      fmt::format("no database in {}",
                  base::debug_quoted(base::lossy_utf8(config.get_path().string())))));
}

namespace {

std::string ordering_debug(const Ordering& m) {
  std::string out = "{";
  for (const auto& [l, o] : m) out += fmt::format("{}{}: {}", out.size() > 1 ? ", " : "", l, o);
  return out + "}";
}

struct ScannedLog {
  Ordering ordering;
  Lsn max_header_stable_lsn = 0;    // at least min_lsn
  Lsn headers_max_stable_lsn = -1;  // over the accepted headers alone
};

// Reads every slot's header on the IO pool, joined in slot order.
tl::expected<ScannedLog, Error> scan_headers(const Inner& config,
                                             const std::shared_ptr<io::File>& db, Lsn min_lsn) {
  const std::uint64_t seg = config.segment_size;
  auto file_len = db->len();
  if (!file_len) return tl::unexpected(Error::io(file_len.error()));
  const std::uint64_t slots = *file_len / seg + (*file_len % seg >= SEG_HEADER_LEN ? 1 : 0);
  LOG_TRACE(kIteratorLog, "file len: {} segment len {} segments: {}", *file_len, seg, slots);

  using Found = std::optional<std::pair<LogOffset, SegmentHeader>>;
  std::vector<OneShot<Found>> jobs;
  jobs.reserve(slots);
  for (std::uint64_t i = 0; i < slots; ++i) {
    jobs.push_back(threadpool_spawn(
        [db, seg, i, min_lsn] { return scan_segment_header(*db, seg, i, min_lsn); }));
  }
  ScannedLog out;
  out.max_header_stable_lsn = min_lsn;
  bool duplicate = false;
  for (std::uint64_t i = 0; i < jobs.size(); ++i) {
    std::optional<Found> found = std::move(jobs[i]).wait();
    if (!found || !*found) {
      // Leaving out a slot whose header is damaged would cut the log there as at a tear.
      const LogOffset lid = i * seg;
      auto header = read_segment_header(*db, lid);
      if (!header || header->ok) continue;
      if (auto lsn = lsn_behind_broken_header(*db, seg, lid); lsn && *lsn >= min_lsn) {
        LOG_ERROR(kIteratorLog,
                  "segment header at lid {} is damaged, though a sound message of segment lsn {} "
                  "follows it",
                  lid, *lsn);
        return tl::unexpected(Error::corruption(DiskPointer::inline_at(lid)));
      }
      continue;
    }
    const auto& [lid, header] = **found;
    out.max_header_stable_lsn = std::max(out.max_header_stable_lsn, header.max_stable_lsn);
    out.headers_max_stable_lsn = std::max(out.headers_max_stable_lsn, header.max_stable_lsn);
    if (!out.ordering.emplace(header.lsn, lid).second) {
      LOG_ERROR(kIteratorLog, "segment lsn {} found in two slots, {} and {}", header.lsn,
                out.ordering[header.lsn], lid);
      duplicate = true;
    }
  }
  // Only an outside change of "db" writes one segment into two slots; neither can be trusted.
  if (duplicate) return tl::unexpected(Error::corruption());
  LOG_DEBUG(kIteratorLog, "ordering before clearing tears: {}, max_header_stable_lsn: {}",
            ordering_debug(out.ordering), out.max_header_stable_lsn);
  return out;
}

// The last Lsn of the last intact message of the gap-free tail of the log, -1 when none.
// `vouched`: the log says itself that it was stable through here (a segment header, the snapshot).
// Where the tail that a crash can have torn begins, and how far the log vouches for itself.
//
// Every slot the engine frees holds nothing a later state needs, and it frees one only once
// something on disk says the log was stable past that segment's end: a header written later, or
// a snapshot (at an open, or at a clean close). The segment holding the newest header's stable
// point had its header on disk when that header was written, so no crash can have left it out.
// Gone without a snapshot (its own header damaged is refused by the scan), it was freed on the
// word of the lost snapshot, which was stable further than any header says. That snapshot was
// taken when the log already stood in the newest segment: any later segment would carry a
// header saying at least as much. So everything before the newest segment, and its header, was
// stable; its gaps are cleaned segments and the tail is the newest segment alone.
struct TailStart {
  Lsn lsn = 0;
  Lsn vouched = -1;
};

TailStart tail_start(const Inner& config, const ScannedLog& scanned, bool have_snapshot,
                     Lsn vouched) {
  const auto seg = static_cast<Lsn>(config.segment_size);
  const Lsn m = scanned.max_header_stable_lsn;
  const Lsn lsn = std::max<Lsn>(m - m % seg, 0);
  const auto& ordering = scanned.ordering;
  if (have_snapshot || scanned.headers_max_stable_lsn < lsn || ordering.contains(lsn) ||
      ordering.empty() || ordering.rbegin()->first <= lsn) {
    return {lsn, vouched};
  }
  const Lsn newest = ordering.rbegin()->first;
  LOG_DEBUG(kIteratorLog,
            "segment at lsn {} holding the stable point was cleaned; without a snapshot the log "
            "was stable up to the newest segment at lsn {}",
            lsn, newest);
  return {newest, std::max(vouched, newest + static_cast<Lsn>(SEG_HEADER_LEN) - 1)};
}

tl::expected<Lsn, Error> clean_tail_tears(const Inner& config, const std::shared_ptr<io::File>& db,
                                          const ScannedLog& scanned, TailStart start,
                                          std::optional<LogOffset>& cut) {
  const Lsn tail_start_lsn = start.lsn;
  const Lsn vouched = start.vouched;
  ContiguousTail tail = contiguous_tail(scanned.ordering, tail_start_lsn, config.segment_size);
  LOG_DEBUG(kIteratorLog,
            "in clean_tail_tears, found missing item in tail: {} and we'll scan segments {} above "
            "lowest lsn {}",
            tail.missing ? fmt::format("Some({})", *tail.missing) : "None", tail.segments.size(),
            tail_start_lsn);
  // A header vouches that the log was stable into the segment at tail_start_lsn; when that very
  // segment is gone, the log's durable part is damaged, and replaying around it would zero it all.
  if (tail.segments.empty() && tail.missing && scanned.headers_max_stable_lsn >= tail_start_lsn) {
    LOG_ERROR(kIteratorLog, "segment at lsn {} holds stable data but has no intact header",
              tail_start_lsn);
    return tl::unexpected(Error::corruption());
  }
  Ordering segments(tail.segments.begin(), tail.segments.end());
  LogIter iter(db, config.segment_size, config.get_path(), std::move(segments), tail.missing,
               false);
  // Bounded by the messages of the tail segments.
  while (iter.next()) {
  }
  // A torn tail is where a crash stopped the writes. A message that the log vouches was stable,
  // or that can only be damaged, is not one: cutting the log there would drop acknowledged data
  // and zero the evidence.
  if (const auto& d = iter.damage(); d && (d->lsn <= vouched || d->certain)) {
    if (d->lsn <= vouched) {
      LOG_ERROR(kIteratorLog,
                "message at lid {} lsn {} is damaged, though the log was stable through lsn {}",
                d->lid, d->lsn, vouched);
    } else {
      LOG_ERROR(kIteratorLog,
                "message at lid {} lsn {} is damaged, and sound messages of its segment follow it",
                d->lid, d->lsn);
    }
    return tl::unexpected(Error::corruption(DiskPointer::inline_at(d->lid)));
  }
  if (const auto& d = iter.damage()) cut = d->lid;
  const Lsn replay_end_lsn = iter.cur_lsn() ? *iter.cur_lsn() - 1 : -1;
  LOG_DEBUG(kIteratorLog, "filtering out segments after detected tear at (lsn, lid) {}",
            replay_end_lsn);
  return replay_end_lsn;
}

// Installs every page of the snapshot: META and counter read back, the rest paged out.
tl::expected<void, Error> load_snapshot(PageCache& pc, const Snapshot& snapshot) {
  const std::uint64_t n = snapshot.pt.size();
  pc.set_next_pid(n);
  LOG_DEBUG(kPagecacheLog, "load_snapshot loading pages from 0..{}", n);
  for (PageId pid = 0; pid < n; ++pid) {
    const PageState& state = snapshot.pt[pid];
    LOG_TRACE(kPagecacheLog, "load_snapshot pid {} {}", pid, page_state_debug(state));
    auto guard = epoch::pin();
    std::vector<CacheInfo> infos;
    const bool is_free = std::holds_alternative<PageFreed>(state);
    if (const auto* p = std::get_if<PagePresent>(&state)) {
      infos.push_back(CacheInfo{0, p->base.lsn, p->base.pointer, p->base.size});
      for (const auto& f : p->frags) infos.push_back(CacheInfo{0, f.lsn, f.pointer, f.size});
    } else if (const auto* f = std::get_if<PageFreed>(&state)) {
      LOG_TRACE(kPagecacheLog, "load_snapshot freeing pid {}", pid);
      infos.push_back(CacheInfo{0, f->lsn, f->pointer, MAX_MSG_HEADER_LEN});
      if (pid == META_PID || pid == COUNTER_PID) {
        LOG_ERROR(kPagecacheLog, "snapshot marks the reserved page {} as free", pid);
        return tl::unexpected(Error::corruption());
      }
      pc.free_list_push(pid);
    } else {
      LOG_ERROR(kPagecacheLog, "snapshot holds no state for pid {}", pid);
      return tl::unexpected(Error::corruption());
    }
    LOG_TRACE(kPagecacheLog, "installing page for pid {}", pid);
    std::optional<Update> update;
    if (pid == META_PID || pid == COUNTER_PID) {
      auto pulled = pc.pull(pid, infos.front().lsn, infos.front().pointer);
      if (!pulled) return tl::unexpected(pulled.error());
      const Update::Kind want = pid == META_PID ? Update::Kind::Meta : Update::Kind::Counter;
      if (pulled->kind() != want) {
        LOG_ERROR(kPagecacheLog, "page {} holds {} instead of its reserved content", pid,
                  pulled->debug());
        return tl::unexpected(Error::corruption());
      }
      update = std::move(*pulled);
    } else if (is_free) {
      update = Update::free();
    }
    PageTable::install_first(pc.page_table().traverse(pid),
                             new Page{std::move(update), std::move(infos)});
  }
  return {};
}

// Creates META and counter where the store lacks them; sets reopened and the id generator.
tl::expected<void, Error> ensure_meta_and_counter(PageCache& pc, const Inner& config) {
  auto guard = epoch::pin();
  bool reopened = true;
  if (auto meta = pc.get_meta(guard); !meta && meta.error().is(Error::Kind::ReportableBug)) {
    if (config.read_only) return tl::unexpected(no_database(config));
    auto made = pc.allocate_page(Update(Meta{}), guard);
    if (!made) return tl::unexpected(made.error());
    if (made->first != META_PID) {
      LOG_ERROR(kPagecacheLog, "the META page was created as pid {}", made->first);
      return tl::unexpected(Error::corruption());
    }
    reopened = false;
  }
  if (auto idgen = pc.get_idgen(guard); !idgen && idgen.error().is(Error::Kind::ReportableBug)) {
    if (config.read_only) return tl::unexpected(no_database(config));
    auto made = pc.allocate_page(Update::counter(0), guard);
    if (!made) return tl::unexpected(made.error());
    if (made->first != COUNTER_PID) {
      LOG_ERROR(kPagecacheLog, "the counter page was created as pid {}", made->first);
      return tl::unexpected(Error::corruption());
    }
    reopened = false;
  }
  auto idgen = pc.get_idgen(guard);
  if (!idgen) return tl::unexpected(idgen.error());
  const std::uint64_t c = idgen->second;
  const std::uint64_t k = std::max<std::uint64_t>(config.idgen_persist_interval, 1);
  pc.idgen.store(reopened ? c + 2 * k : 0, std::memory_order_release);
  pc.idgen_persisted.store(c - c % k, std::memory_order_release);
  pc.reopened = reopened;
  return {};
}

}  // namespace

tl::expected<LogSurvey, Error> survey_log(const Inner& config,
                                          const std::shared_ptr<io::File>& db) {
  const auto seg_lsn = static_cast<Lsn>(config.segment_size);
  LogSurvey out;
  auto read = read_snapshot(config);
  if (!read) return tl::unexpected(read.error());
  out.snapshot = std::move(*read);
  const Lsn stable_or_zero = out.snapshot.stable_lsn.value_or(0);
  out.min_lsn = stable_or_zero - stable_or_zero % seg_lsn;

  auto scanned = scan_headers(config, db, out.min_lsn);
  if (!scanned) return tl::unexpected(scanned.error());
  const TailStart start =
      tail_start(config, *scanned, out.snapshot.stable_lsn.has_value(),
                 std::max(scanned->headers_max_stable_lsn,
                          out.snapshot.stable_lsn ? *out.snapshot.stable_lsn - 1 : -1));
  out.vouched = start.vouched;
  auto replay_end_lsn = clean_tail_tears(config, db, *scanned, start, out.tail_cut);
  if (!replay_end_lsn) return tl::unexpected(replay_end_lsn.error());
  out.replay_end_lsn = *replay_end_lsn;
  out.ordering = std::move(scanned->ordering);
  return out;
}

LogIter replay_iter(const LogSurvey& survey, const Inner& config, std::shared_ptr<io::File> db) {
  Ordering last;
  if (!survey.ordering.empty()) last.insert(*survey.ordering.rbegin());
  LOG_TRACE(kIteratorLog,
            "trying to find the max stable tip for bounding batch manifests with segment iter {} "
            "of segments >= "
            "first_tip {}",
            ordering_debug(last), survey.replay_end_lsn);
  Ordering replay(survey.ordering.lower_bound(survey.min_lsn), survey.ordering.end());
  LOG_TRACE(kIteratorLog, "generated iterator over segments {} with lsn >= {}",
            ordering_debug(replay), survey.min_lsn);
  return LogIter(std::move(db), config.segment_size, config.get_path(), std::move(replay),
                 survey.replay_end_lsn, true);
}

namespace {

// For a reader only: the snapshot file alone, when the log holds nothing past its stable point. It
// then names every page's fragments as they stand, so damage in the log before that point stops
// nothing: a damaged fragment that a page still needs is found when the page is read, and a
// salvaging scan passes over that page and reports it. None when the log goes on past the stable
// point (a segment started after it, or bytes where its next message would be), or when there is
// no snapshot: what lies there is not in the snapshot, and reading without it would serve short.
tl::expected<std::optional<Snapshot>, Error> snapshot_alone(const Inner& config,
                                                            const std::shared_ptr<io::File>& db) {
  auto read = read_snapshot(config);
  if (!read) return tl::unexpected(read.error());
  if (!read->stable_lsn) return std::nullopt;
  const std::uint64_t seg = config.segment_size;
  const auto seg_lsn = static_cast<Lsn>(seg);
  const Lsn s = *read->stable_lsn;
  const Lsn s_segment = s - s % seg_lsn;
  auto file_len = db->len();
  if (!file_len) return tl::unexpected(Error::io(file_len.error()));
  const std::uint64_t slots = *file_len / seg + (*file_len % seg >= SEG_HEADER_LEN ? 1 : 0);
  auto after = [&](Lsn segment_lsn) {
    return segment_lsn > s_segment || (!read->active_segment && segment_lsn >= s);
  };
  for (std::uint64_t i = 0; i < slots; ++i) {
    // A segment whose header is damaged counts by the sound first message behind it.
    auto found = scan_segment_header(*db, seg, i, s_segment);
    const std::optional<Lsn> lsn =
        found ? std::optional(found->second.lsn) : lsn_behind_broken_header(*db, seg, i * seg);
    if (lsn && after(*lsn)) return std::nullopt;
  }
  if (read->active_segment) {
    const auto at = static_cast<std::uint64_t>(s % seg_lsn);
    if (at + MAX_MSG_HEADER_LEN < seg) {
      std::array<std::uint8_t, MAX_MSG_HEADER_LEN> next{};
      if (auto r = io::pread_all(*db, next, *read->active_segment + at); !r)
        return tl::unexpected(Error::io(r.error()));
      if (std::any_of(next.begin(), next.end(), [](std::uint8_t b) { return b != 0; }))
        return std::nullopt;
    }
  }
  return std::optional<Snapshot>(std::move(*read));
}

// The survey's snapshot brought up to the log's end; reading only, it lives in memory, and what
// lies past the log's end stays on disk untouched (nothing will be written after it).
tl::expected<Snapshot, Error> advance_surveyed_snapshot(tl::expected<LogSurvey, Error>& survey,
                                                        const Inner& config,
                                                        const std::shared_ptr<io::File>& db_file) {
  if (!survey) return tl::unexpected(survey.error());
  LogIter iter = replay_iter(*survey, config, db_file);
  if (!config.read_only)
    return advance_snapshot(iter, std::move(survey->snapshot), config, *db_file);
  auto plan = plan_advance(iter, std::move(survey->snapshot), config);
  if (!plan) return tl::unexpected(plan.error());
  return std::move(plan->snapshot);
}

// A reader whose log is damaged takes the snapshot alone where it is enough; the cut of the tail
// then no longer explains anything.
tl::expected<void, Error> fall_back_to_snapshot_alone(const Inner& config,
                                                      const std::shared_ptr<io::File>& db_file,
                                                      tl::expected<Snapshot, Error>& advanced,
                                                      LogOffset& cut) {
  if (!advanced && config.read_only && advanced.error().is(Error::Kind::Corruption)) {
    auto alone = snapshot_alone(config, db_file);
    if (!alone) return tl::unexpected(alone.error());
    if (*alone) {
      LOG_WARN(kPagecacheLog,
               "the log is damaged before the snapshot's stable point and holds nothing past it; "
               "reading from the snapshot alone: {}",
               advanced.error().display());
      advanced = std::move(**alone);
      cut = 0;
    }
  }
  return {};
}

// A later refusal that names no place names where the tail stopped reading, if it did: the log
// cut there is what leaves the rest inconsistent.
Error placed_at_cut(Error e, LogOffset cut) {
  const auto* c = e.get_if<Error::Corruption>();
  if (c != nullptr && !c->at && cut != 0) return Error::corruption(DiskPointer::inline_at(cut));
  return e;
}

// Where the log goes on: the Lsn and offset of its next message, taking its slot from the
// accountant unless reading only.
tl::expected<LogStart, Error> place_log_start(const Inner& config, const Snapshot& snapshot,
                                              SegmentAccountant& sa) {
  const std::uint64_t seg = config.segment_size;
  const auto seg_lsn = static_cast<Lsn>(seg);
  Lsn next_lsn = 0;
  LogOffset next_lid = 0;
  // Damage can leave the accountant unable to place the log where the Lsn says; the accountant
  // itself would stop the process on that, so it is refused here.
  auto lsn_fits = [&](Lsn lsn) {
    const LogOffset lid = sa.free_list.empty() ? sa.tip : *sa.free_list.begin();
    return lsn >= 0 && static_cast<LogOffset>(lsn) >= lid;
  };
  if (config.read_only) {
    // Nothing will be written: the log is placed where it ends, with no slot taken for it.
    if (!snapshot.stable_lsn) return tl::unexpected(no_database(config));
    const Lsn s = *snapshot.stable_lsn;
    if (snapshot.active_segment) {
      next_lsn = s;
      next_lid = *snapshot.active_segment + static_cast<LogOffset>(s % seg_lsn);
    } else {
      next_lsn = s % seg_lsn == 0 ? s : s - s % seg_lsn + seg_lsn;
      next_lid = sa.tip;
    }
  } else if (!snapshot.stable_lsn) {
    LOG_DEBUG(kIobufLog, "starting log for a totally fresh system");
    if (!lsn_fits(0)) {
      LOG_ERROR(kIobufLog, "the first free slot of an empty log is not the first slot");
      return tl::unexpected(Error::corruption());
    }
    auto lid = sa.sa_next(0);
    if (!lid) return tl::unexpected(lid.error());
    next_lid = *lid;
  } else if (snapshot.active_segment) {
    const Lsn s = *snapshot.stable_lsn;
    next_lsn = s;
    next_lid = *snapshot.active_segment + static_cast<LogOffset>(s % seg_lsn);
    if (s < 0 || static_cast<LogOffset>(s) < next_lid) {
      LOG_ERROR(kIobufLog, "recovered lsn {} lies before its offset {}", s, next_lid);
      return tl::unexpected(Error::corruption());
    }
    LOG_DEBUG(kIobufLog, "starting log at recovered active offset {}, recovered lsn {}", next_lid,
              s);
  } else {
    const Lsn s = *snapshot.stable_lsn;
    next_lsn = s % seg_lsn == 0 ? s : s - s % seg_lsn + seg_lsn;
    if (!lsn_fits(next_lsn)) {
      LOG_ERROR(kIobufLog, "recovered lsn {} lies before the next free slot", next_lsn);
      return tl::unexpected(Error::corruption());
    }
    auto lid = sa.sa_next(next_lsn);
    if (!lid) return tl::unexpected(lid.error());
    next_lid = *lid;
    LOG_DEBUG(kIobufLog, "starting log at clean offset {}, recovered lsn {}", next_lid, s);
  }
  LOG_DEBUG(kIobufLog, "starting IoBufs with next_lsn: {} next_lid: {}", next_lsn, next_lid);
  return LogStart{.base = static_cast<std::size_t>(next_lid % seg),
                  .offset = next_lid,
                  .lsn = next_lsn,
                  .opens_segment = !snapshot.active_segment,
                  .stable_lsn = next_lsn - 1,
                  .max_header_stable_lsn = next_lsn};
}

}  // namespace

tl::expected<std::shared_ptr<PageCache>, Error> start_pagecache(std::shared_ptr<const Inner> config,
                                                                std::shared_ptr<io::File> db_file) {
  LOG_TRACE(kPagecacheLog, "starting pagecache");
  reset_global_error(*config);

  // Nothing is written before the log has been read and found sound up to its end.
  auto survey = survey_log(*config, db_file);
  // Where the tail stopped reading at a message that did not read, if it did (0: it did not; no
  // message starts at offset 0).
  LogOffset cut = survey && survey->tail_cut ? *survey->tail_cut : 0;
  tl::expected<Snapshot, Error> advanced = advance_surveyed_snapshot(survey, *config, db_file);
  if (auto r = fall_back_to_snapshot_alone(*config, db_file, advanced, cut); !r)
    return tl::unexpected(r.error());
  if (!advanced) return tl::unexpected(placed_at_cut(advanced.error(), cut));
  Snapshot snapshot = std::move(*advanced);

  auto cleaner = std::make_shared<SegmentCleaner>();
  auto sa = recover_segments(*config, db_file, snapshot, cleaner);
  if (!sa) return tl::unexpected(placed_at_cut(sa.error(), cut));

  auto start = place_log_start(*config, snapshot, *sa);
  if (!start) return tl::unexpected(start.error());
  Log log(start_iobufs(config, db_file, std::move(*sa), *start));
  auto pc =
      std::make_shared<PageCache>(config, std::move(log), std::make_shared<FileReader>(db_file));

  if (auto r = load_snapshot(*pc, snapshot); !r)
    return tl::unexpected(placed_at_cut(r.error(), cut));
  if (auto r = ensure_meta_and_counter(*pc, *config); !r) return tl::unexpected(r.error());
  LOG_TRACE(kPagecacheLog, "pagecache started");
  return pc;
}

}  // namespace dravo::pagecache
