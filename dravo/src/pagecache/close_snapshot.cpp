/*
 * Turns the in-memory page table into a snapshot during teardown. The log is flushed until nothing
 * is left, its end position is checked and recorded, and then the pages are copied in page id
 * order. Any state that does not fit gives up on the snapshot instead of writing a partial one.
 */
#include "pagecache/close_snapshot.hpp"

#include "epoch.hpp"
#include "global_error.hpp"
#include "log_targets.hpp"
#include "logging/log.hpp"
#include "pagecache/header.hpp"
#include "pagecache/log_format.hpp"
#include "pagecache/reservation.hpp"

namespace dravo::pagecache {

namespace {

SnapshotFragment snapshot_fragment_of(const CacheInfo& c) {
  return SnapshotFragment{c.lsn, c.pointer, c.log_size};
}

// Where the log goes on, as a replay that ended at the same place would record it.
bool place_log_end(IoBufs& iobufs, Snapshot& out) {
  const Lsn stable = iobufs.stable_lsn.load(std::memory_order_acquire);
  // A reservation beyond the stable lsn means some claimed bytes are not yet durable, so no end
  // can be recorded.
  if (iobufs.max_reserved_lsn.load(std::memory_order_acquire) > stable) return false;
  IoBufRef buf;
  {
    // The pin keeps the current buffer from being released between loading its pointer and taking
    // a reference; afterwards the reference alone holds it.
    auto guard = epoch::pin();
    buf = IoBufRef::share(iobufs.iobuf.load(std::memory_order_acquire));
  }
  const std::uint64_t h = buf->header.load(std::memory_order_acquire);
  const auto seg = static_cast<Lsn>(iobufs.segment_size);
  const Lsn next = stable + 1;
  // The current buffer must be open and start exactly one past the stable lsn, or the log has no
  // single place to go on from.
  if (header::is_sealed(h) || buf->lsn != next) return false;
  const Lsn progress = next % seg;
  if (header::offset(h) == SEG_HEADER_LEN && buf->base == 0 && progress == 0) {
    // A new segment whose header has not been written: the log starts a fresh one there.
    out.stable_lsn = next;
    return true;
  }
  // Past the fresh-segment case, a nonzero offset means bytes claimed but unwritten, and a
  // position inside the segment header is no place to continue.
  if (header::offset(h) != 0 || progress < static_cast<Lsn>(SEG_HEADER_LEN)) return false;
  // The segment stays active only if a largest message header still fits. With 1000-byte segments,
  // next 2300 gives progress 300, and the segment starts 300 before the buffer's offset. At next
  // 2990, if that header needs 10 bytes or more, the log end moves to 2990 - 990 + 1000 = 3000 and
  // no active segment is set.
  if (progress + static_cast<Lsn>(MAX_MSG_HEADER_LEN) < seg) {
    out.stable_lsn = next;
    out.active_segment = buf->offset - static_cast<LogOffset>(progress);
  } else {
    out.stable_lsn = next - progress + seg;
  }
  return true;
}

}  // namespace

std::optional<Snapshot> snapshot_of_closed_cache(PageCache& pc) {
  if (!check_global_error(pc.config())) return std::nullopt;
  Snapshot out;
  if (!place_log_end(*pc.log().iobufs(), out)) {
    LOG_DEBUG(kSnapshotLog, "the log has unwritten bytes at close; no snapshot");
    return std::nullopt;
  }
  const std::uint64_t n = pc.next_pid();
  out.pt.reserve(n);
  // Held for the whole loop, so the pages loaded below stay valid while they are read.
  auto guard = epoch::pin();
  for (PageId pid = 0; pid < n; ++pid) {
    const Page* page = PageTable::load(pc.page_table().traverse(pid));
    if (page == nullptr || page->cache_infos.empty()) {
      LOG_DEBUG(kSnapshotLog, "pid {} has no logged state at close; no snapshot", pid);
      return std::nullopt;
    }
    const auto& infos = page->cache_infos;
    if (page->is_free()) {
      // A freed page is recorded by one lsn and pointer, so more than one cache info cannot be
      // expressed.
      if (infos.size() != 1) return std::nullopt;
      out.pt.emplace_back(PageFreed{infos.front().lsn, infos.front().pointer});
      continue;
    }
    if (infos.size() - 1 > kMaxSnapshotFrags) return std::nullopt;
    // The first cache info becomes the base and the rest follow as fragments in the same order.
    PagePresent present{snapshot_fragment_of(infos.front()), {}};
    present.frags.reserve(infos.size() - 1);
    for (std::size_t i = 1; i < infos.size(); ++i)
      present.frags.push_back(snapshot_fragment_of(infos[i]));
    out.pt.emplace_back(std::move(present));
  }
  return out;
}

void write_snapshot_at_close(PageCache& pc) noexcept {
  const Inner& config = pc.config();
  if (config.temporary) return;
  // Repeats until a flush reports 0 bytes, since one that moved bytes does not show that the log
  // is drained.
  for (;;) {
    auto flushed = log_flush(pc.log());
    if (!flushed) return;  // the stored failure is reported by the log's own teardown
    if (*flushed == 0) break;
  }
  std::optional<Snapshot> snapshot = snapshot_of_closed_cache(pc);
  if (!snapshot) return;
  // Nothing changed since the snapshot this open started from.
  if (auto kind =
          io::current().entry_type(config.get_path() / snapshot_file_name(snapshot->stable_lsn));
      kind)
    return;
  if (auto r = write_snapshot(config, *snapshot); !r)
    LOG_WARN(kSnapshotLog, "failed to write the snapshot at close: {}", r.error().display());
}

}  // namespace dravo::pagecache
