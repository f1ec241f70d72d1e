/*
 * Hands out space for messages in the log's current IO buffer and sends full buffers on to be
 * written. Log::reserve claims a byte range and a writer slot with one CAS on the buffer's packed
 * header word, writes the message header and returns a Reservation over that range. The caller
 * fills in the body and ends the reservation with complete or abort; the destructor cancels one
 * left open. Ending it seals the CRC and gives up the writer slot, and the global error carries
 * failures between threads.
 */
#include "pagecache/reservation.hpp"

#include <thread>

#include "concurrency_control.hpp"
#include "epoch.hpp"
#include "fatal.hpp"
#include "global_error.hpp"
#include "log_targets.hpp"
#include "logging/log.hpp"
#include "serialization.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace dravo::pagecache {
namespace {

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Both kinds of wait advance the same step_, so a reserve that meets different obstacles keeps
// lengthening its waits instead of starting over.
class Backoff {
 public:
  // For a lost race that can be retried soon: pauses 1, 2, 4 and so on up to 64 times, then stays
  // at 64 and keeps the CPU.
  void spin() {
    for (unsigned i = 0; i < (1u << std::min(step_, 6u)); ++i) cpu_pause();
    if (step_ < 7) ++step_;
  }
  // For waits that depend on another thread's progress: after the round of 64 pauses (step 6) it
  // yields, so that thread can run even on a busy core.
  void snooze() {
    if (step_ <= 6) {
      for (unsigned i = 0; i < (1u << step_); ++i) cpu_pause();
    } else {
      std::this_thread::yield();
    }
    if (step_ < 11) ++step_;
  }

 private:
  unsigned step_ = 0;
};

// Releases the writer slot; the last writer of a sealed buffer hands it to the pool.
VoidResult exit_reservation(IoBufs& iobufs, IoBuf& iobuf) {
  std::uint64_t w = iobuf.header.load(std::memory_order_acquire);
  for (;;) {
    if (header::n_writers(w) == 0) fatal("assertion failed: header::n_writers(header) != 0");
    if (iobuf.header.compare_exchange_weak(w, header::release_writer(w), std::memory_order_acq_rel,
                                           std::memory_order_acquire))
      break;
  }
  // A successful exchange leaves w as it was before the release, so this asks whether the writer
  // just released was the last one.
  if (!header::is_last_writer_of_sealed(w)) return {};
  // After a global error the buffer is not queued, so threads waiting for it to become stable are
  // woken here rather than left waiting for that write.
  if (auto e = check_global_error(*iobufs.config); !e) {
    wake_stable_waiters(iobufs);
    return e;
  }
  LOG_TRACE(kLoggerLog, "asynchronously writing iobuf with lsn {} to log from exit_reservation",
            iobuf.lsn);
  return queue_write(iobufs, IoBufRef::share(&iobuf), WriteFrom::ExitReservation);
}

}  // namespace

// Four CRC bytes, one kind byte, then three varints, so the length depends on the values: if each
// varint takes one byte, the header is 8 bytes.
std::size_t message_header_len(std::uint64_t body_len, std::uint64_t segment_number, PageId pid) {
  return 4 + 1 + varint_size(body_len) + varint_size(segment_number) + varint_size(pid);
}

// ---- Reservation ---------------------------------------------------------------------------

Reservation::Reservation(std::shared_ptr<IoBufs> log, IoBufRef iobuf, std::span<std::uint8_t> buf,
                         DiskPointer pointer, Lsn lsn, std::size_t header_len, bool is_blob_rewrite)
    : log_(std::move(log)),
      iobuf_(std::move(iobuf)),
      buf_(buf),
      pointer_(pointer),
      lsn_(lsn),
      header_len_(header_len),
      is_blob_rewrite_(is_blob_rewrite) {}

// The source is marked flushed, so its destructor does not release the same writer slot a second
// time.
Reservation::Reservation(Reservation&& o) noexcept
    : log_(std::move(o.log_)),
      iobuf_(std::move(o.iobuf_)),
      buf_(o.buf_),
      flushed_(std::exchange(o.flushed_, true)),
      pointer_(o.pointer_),
      lsn_(o.lsn_),
      header_len_(o.header_len_),
      is_blob_rewrite_(o.is_blob_rewrite_) {}

Reservation::~Reservation() {
  if (flushed_ || !iobuf_) return;
  // A destructor cannot return the failure, so it is stored as the global error, which later
  // reserves check.
  if (auto r = complete(false); !r) set_global_error(*log_->config, std::move(r.error()));
}

// flushed_ is set before anything can fail, so the destructor does not retry after an error. The
// kind and CRC must be final before exit_reservation, because once the slot is released the buffer
// may be written out.
tl::expected<std::pair<Lsn, DiskPointer>, Error> Reservation::complete(bool valid) {
  if (flushed_) fatal("flushing already-flushed reservation!");
  flushed_ = true;
  // The kind byte sits right behind the four CRC bytes. The claimed range cannot be returned, so
  // the message stays in the log marked as canceled.
  if (!valid) buf_[4] = to_byte(MessageKind::Canceled);
  seal_message_crc(buf_, header_len_);
  if (auto r = exit_reservation(*log_, *iobuf_); !r) return tl::unexpected(std::move(r.error()));
  return std::pair{lsn_, pointer_};
}

tl::expected<std::pair<Lsn, DiskPointer>, Error> Reservation::abort() {
  // A rewrite points at a blob that existed before this reservation, so its file must survive the
  // abort.
  if (pointer_.is_blob() && !is_blob_rewrite_) {
    LOG_TRACE("dravo::pagecache::reservation", "removing blob for aborted reservation at lsn {}",
              lsn_);
    remove_blob(pointer_.blob_lsn, log_->config->get_path());
  }
  return complete(false);
}

// ---- Log -----------------------------------------------------------------------------------

tl::expected<Reservation, Error> Log::reserve(MessageKind kind, PageId pid, std::uint64_t body_len,
                                              std::optional<Lsn> blob_rewrite) {
  IoBufs& iobufs = *iobufs_;
  if (iobufs.config->read_only) return tl::unexpected(Error::unsupported(kReadOnlyRefusal));
  const std::uint64_t seg = iobufs.segment_size;
  if (over_blob_threshold(body_len, seg) && blob_rewrite)
    fatal("assertion failed: !(over_blob_threshold && blob_rewrite.is_some())");
  auto guard = epoch::pin();
  Backoff backoff;
  bool spun = false;
  auto note = [&](auto&& log_once) {
    if (!spun) {
      spun = true;
      log_once();
    }
  };
  for (;;) {
    // Checked on every round, so a thread waiting for a buffer to be replaced leaves the loop once
    // an error is set.
    if (auto e = check_global_error(*iobufs.config); !e)
      return tl::unexpected(std::move(e.error()));
    IoBufRef buf = IoBufRef::share(iobufs.iobuf.load(std::memory_order_acquire));
    std::uint64_t h = buf->header.load(std::memory_order_acquire);
    if (header::is_sealed(h)) {
      note([] { LOG_TRACE(kLoggerLog, "io buffer already sealed, spinning"); });
      // The reference is dropped before waiting, so a waiting thread does not keep the old buffer
      // alive.
      buf.reset();
      backoff.snooze();
      continue;
    }
    const std::uint64_t segno = static_cast<std::uint64_t>(buf->lsn) / seg;
    // Recomputed on each attempt, since the next buffer may lie in another segment and its number
    // may need a longer varint.
    const std::size_t header_len = message_header_len(body_len, segno, pid);
    const std::uint64_t len = header_len + body_len;
    LOG_TRACE(kLoggerLog, "reserving buf of len {}", len);
    const std::uint64_t off = header::offset(h);
    // With capacity 1000 and offset 900, a message of 120 bytes ends at 1020 and does not fit. The
    // second test gives up a buffer whose remaining room is below the largest header, even if this
    // message would fit.
    if (off + len > buf->capacity || buf->capacity - off < MAX_MSG_HEADER_LEN) {
      note([] { LOG_TRACE(kLoggerLog, "io buffer too full, spinning"); });
      if (auto r = maybe_seal(iobufs, *buf, h, true); !r)
        return tl::unexpected(std::move(r.error()));
      buf.reset();
      backoff.spin();
      continue;
    }
    // The length is added below the writer count in the same word, so a larger one would spill
    // into that count.
    if (len >= header::kWriterUnit) fatal("assertion failed: buf_len < (1 << 24)");
    if (header::n_writers(h) == header::kMaxWriters) {
      note([] {
        LOG_TRACE(kLoggerLog, "spinning because our buffer has {} writers already",
                  header::kMaxWriters);
      });
      buf.reset();
      backoff.snooze();
      continue;
    }
    // Offset, writer count and sealed flag change together, so success proves that the buffer was
    // not sealed and nobody took this range since h was read. The weak form may also fail without
    // cause, which only costs another round.
    if (!buf->header.compare_exchange_weak(h, header::claim(h, len), std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      note([] { LOG_TRACE(kLoggerLog, "CAS failed while claiming buffer slot, spinning"); });
      buf.reset();
      backoff.spin();
      continue;
    }

    std::span<std::uint8_t> room(buf->room() + off, len);
    const Lsn lsn = buf->lsn + static_cast<Lsn>(off);
    const LogOffset lid = buf->offset + off;
    LOG_TRACE(kLoggerLog, "reserved {} bytes at lsn {} lid {}", len, lsn, lid);
    // The last Lsn is inclusive: 20 bytes at lsn 100 end at 119. The loop only ever raises the
    // maximum, as a thread with a later range may have stored its own first.
    const Lsn last = lsn + static_cast<Lsn>(len) - 1;
    Lsn cur = iobufs.max_reserved_lsn.load(std::memory_order_acquire);
    while (cur < last && !iobufs.max_reserved_lsn.compare_exchange_weak(
                             cur, last, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }

    MessageHeader mh;
    mh.crc32 = 0;
    mh.kind = kind;
    mh.len = body_len;
    mh.segment_number = segno;
    mh.pid = pid;
    mh.serialize(room.first(header_len));
    // A new blob is known by its message's own lsn, while a rewrite keeps the old one: rewriting
    // blob 500 at lsn 9000 gives a pointer to blob 500.
    DiskPointer ptr = is_blob_kind(kind) ? DiskPointer::blob(lid, blob_rewrite.value_or(lsn))
                                         : DiskPointer::inline_at(lid);
    return Reservation(iobufs_, std::move(buf), room, ptr, lsn, header_len,
                       blob_rewrite.has_value());
  }
}

tl::expected<std::size_t, Error> log_flush(Log& log) {
  auto cc = concurrency_control().read();
  IoBufs& iobufs = *log.iobufs();
  // The target is read once, so messages reserved after this point are not waited for.
  return make_stable(iobufs, iobufs.max_reserved_lsn.load(std::memory_order_acquire), false);
}

tl::expected<std::size_t, Error> Log::flush() { return log_flush(*this); }

// Teardown order: flush and sync while everything is still in place; then wait for the pool tasks
// and truncations that still hold "db", so the file (and its lock) is released by the time the
// last handle is gone. Free slots still waiting for a deactivation are given back only when the
// flush and the sync both succeeded.
Log::~Log() {
  if (!iobufs_) return;
  IoBufs& iobufs = *iobufs_;
  if (iobufs.config->read_only) {
    // Nothing was reserved, so there is nothing to flush, sync or give back.
    iobufs.tasks->wait_idle();
    LOG_DEBUG(kLoggerLog, "IoBufs dropped");
    return;
  }
  bool durable = false;
  if (check_global_error(*iobufs.config)) {
    // A temporary store is flushed but not synced, so it never counts as durable.
    durable = !iobufs.config->temporary;
    if (auto r = log_flush(*this); !r) {
      LOG_ERROR(kLoggerLog, "failed to flush from IoBufs::drop: {}", r.error().display());
      durable = false;
    }
    if (!iobufs.config->temporary) {
      if (auto s = iobufs.file->sync_all(); !s) {
        LOG_ERROR(kLoggerLog, "failed to sync the log at teardown: {}", s.error().display());
        durable = false;
      }
    }
  }
  // Comes after the flush, which may itself have queued writes.
  iobufs.tasks->wait_idle();
  {
    std::lock_guard lk(iobufs.sa_mu);
    (void)iobufs.accountant.wait_for_truncations();
    // Checked again because the tasks just waited for may have set an error since the first check.
    if (check_global_error(*iobufs.config))
      iobufs.accountant.release_free_slots(*iobufs.file, durable);
  }
  LOG_DEBUG(kLoggerLog, "IoBufs dropped");
}

}  // namespace dravo::pagecache
