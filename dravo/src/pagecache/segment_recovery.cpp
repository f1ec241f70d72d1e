#include "pagecache/segment_recovery.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fatal.hpp"
#include "log_targets.hpp"
#include "logging/log.hpp"

namespace dravo::pagecache {

namespace {

std::string segments_debug(const std::vector<Segment>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i].debug();
  return out + "]";
}

std::string segment_ordering_debug(const std::map<Lsn, LogOffset>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [l, o] : m) {
    out += fmt::format("{}{}: {}", first ? "" : ", ", l, o);
    first = false;
  }
  return out + "}";
}

// One free slot for every segment-sized piece of the file, a partial last piece included.
tl::expected<std::vector<Segment>, Error> slots_for_file(io::File& db, std::uint64_t seg) {
  auto file_len = db.len();
  if (!file_len) return tl::unexpected(Error::io(file_len.error()));
  const std::uint64_t count = *file_len / seg + (*file_len % seg != 0 ? 1 : 0);
  return std::vector<Segment>(count);
}

// The segment the snapshot was writing into is active again, even when it is still empty and
// lies just past the end of the file.
tl::expected<void, Error> reopen_active_segment(std::vector<Segment>& segments,
                                                const Snapshot& snapshot, std::uint64_t seg) {
  if (!snapshot.active_segment) return {};
  const std::uint64_t count = segments.size();
  const LogOffset a = *snapshot.active_segment;
  const std::uint64_t t = a / seg;
  if (t == count) segments.emplace_back();
  if (t >= segments.size() || a % seg != 0) {
    LOG_ERROR(kSegmentLog, "failed to properly initialize segments, suspected disk corruption");
    return tl::unexpected(Error::corruption());
  }
  const Lsn stable = snapshot.stable_lsn.value_or(0);
  const Lsn s = stable - stable % static_cast<Lsn>(seg);
  LOG_TRACE(kSegmentLog, "setting segment for tip_lid {} to stable_lsn {}", a, s);
  if (segments[t].is_free()) {
    LOG_TRACE(kSegmentLog, "(snapshot) recovering segment with base lsn {}", s);
    segments[t].free_to_active(s);
  }
  return {};
}

// Counts one fragment in its slot; a fragment the slots cannot hold is damage, not a stop.
tl::expected<void, Error> account_fragment(std::vector<Segment>& segments, std::uint64_t seg,
                                           PageId pid, Lsn l, std::uint64_t z, LogOffset o) {
  const std::uint64_t i = o / seg;
  LOG_TRACE(kSegmentLog,
            "adding lsn: {} lid: {} sz: {} for pid {} to segment {} during SA recovery", l, o, z,
            pid, i);
  if (l < 0 || i >= segments.size() || static_cast<std::uint64_t>(l) % seg != o % seg) {
    LOG_ERROR(kSegmentLog,
              "snapshot names lsn {} at lid {} for pid {}, outside the {} slots of the file", l, o,
              pid, segments.size());
    return tl::unexpected(Error::corruption());
  }
  const Lsn g = l - l % static_cast<Lsn>(seg);
  Segment& s = segments[i];
  if (s.is_free()) {
    LOG_TRACE(kSegmentLog, "(snapshot) recovering segment with base lsn {}", g);
    s.free_to_active(g);
  } else if (s.lsn() != g) {
    LOG_ERROR(kSegmentLog, "snapshot places segments {} and {} in one slot {}", s.lsn(), g, i);
    return tl::unexpected(Error::corruption());
  }
  s.insert_pid(pid, g, z);
  return {};
}

// Every fragment of every page the snapshot knows is counted in the segment that holds it.
tl::expected<void, Error> account_snapshot_pages(std::vector<Segment>& segments,
                                                 const Snapshot& snapshot, std::uint64_t seg) {
  for (PageId pid = 0; pid < snapshot.pt.size(); ++pid) {
    const PageState& state = snapshot.pt[pid];
    if (const auto* p = std::get_if<PagePresent>(&state)) {
      if (auto r = account_fragment(segments, seg, pid, p->base.lsn, p->base.size,
                                    p->base.pointer.offset);
          !r)
        return tl::unexpected(r.error());
      for (const auto& f : p->frags) {
        if (auto r = account_fragment(segments, seg, pid, f.lsn, f.size, f.pointer.offset); !r)
          return tl::unexpected(r.error());
      }
    } else if (const auto* f = std::get_if<PageFreed>(&state)) {
      if (auto r =
              account_fragment(segments, seg, pid, f->lsn, MAX_MSG_HEADER_LEN, f->pointer.offset);
          !r)
        return tl::unexpected(r.error());
    } else {
      LOG_ERROR(kSegmentLog, "snapshot holds no state for pid {}", pid);
      return tl::unexpected(Error::corruption());
    }
  }
  return {};
}

// Raises the tip past every slot and returns the base of each slot no page lives in.
std::vector<LogOffset> raise_tip_and_find_free_slots(SegmentAccountant& sa, std::uint64_t seg) {
  std::vector<LogOffset> to_free;
  for (std::size_t i = 0; i < sa.segments.size(); ++i) {
    const LogOffset b = i * seg;
    if (b >= sa.tip) {
      sa.tip = b + seg;
      LOG_TRACE(kSegmentLog, "raised self.tip to {} during SA initialization", sa.tip);
    }
    if (sa.segments[i].is_free()) to_free.push_back(b);
  }
  return to_free;
}

// A free slot must read as zeros, so no stale segment in it is taken for a live one. A punched
// hole reads so and takes no disk space (a slot just cut off the end is left to its
// truncation: zeroing it could grow the file back). A read-only open writes nothing: nothing
// will be written into those slots either.
tl::expected<void, Error> free_empty_slots(SegmentAccountant& sa, io::File& db, const Inner& config,
                                           std::vector<LogOffset> to_free, std::uint64_t seg) {
  if (config.read_only) to_free.clear();
  for (LogOffset b : to_free) {
    if (auto r = sa.free_segment(b); !r) return tl::unexpected(r.error());
    if (b >= sa.tip) continue;
    if (auto r = db.punch_hole(b, seg); !r) return tl::unexpected(Error::io(r.error()));
  }
  if (auto r = sa.wait_for_truncations(); !r) return tl::unexpected(r.error());
  return {};
}

// Live segments by their Lsn, the order a replay walks them in.
void order_live_segments(SegmentAccountant& sa, std::uint64_t seg) {
  LOG_TRACE(kSegmentLog, "initialized self.segments to {}", segments_debug(sa.segments));
  for (std::size_t i = 0; i < sa.segments.size(); ++i) {
    if (!sa.segments[i].is_free()) sa.ordering[sa.segments[i].lsn()] = i * seg;
  }
  LOG_TRACE(kSegmentLog, "initialized self.ordering to {}", segment_ordering_debug(sa.ordering));
}

}  // namespace

tl::expected<SegmentAccountant, Error> recover_segments(const Inner& config,
                                                        std::shared_ptr<io::File> db,
                                                        const Snapshot& snapshot,
                                                        std::shared_ptr<SegmentCleaner> cleaner) {
  const std::uint64_t seg = config.segment_size;
  SegmentAccountant sa(seg, config.get_path(), truncate_file_fn(db), std::move(cleaner));
  auto segments = slots_for_file(*db, seg);
  if (!segments) return tl::unexpected(segments.error());
  if (auto r = reopen_active_segment(*segments, snapshot, seg); !r)
    return tl::unexpected(r.error());
  if (auto r = account_snapshot_pages(*segments, snapshot, seg); !r)
    return tl::unexpected(r.error());

  sa.segments = std::move(*segments);
  auto to_free = raise_tip_and_find_free_slots(sa, seg);
  if (auto r = free_empty_slots(sa, *db, config, std::move(to_free), seg); !r)
    return tl::unexpected(r.error());
  order_live_segments(sa, seg);
  for (LogOffset o : sa.free_list) DRAVO_ASSERT(o < sa.tip);
  LOG_DEBUG(kSegmentLog, "SA starting with tip {} stable {} free {}", sa.tip, sa.max_stabilized_lsn,
            fmt::format("{{{}}}", fmt::join(sa.free_list, ", ")));
  return sa;
}

}  // namespace dravo::pagecache
