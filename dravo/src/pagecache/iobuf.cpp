#include "pagecache/iobuf.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "epoch.hpp"
#include "fatal.hpp"
#include "global_error.hpp"
#include "log_targets.hpp"
#include "logging/log.hpp"
#include "threadpool.hpp"

namespace dravo::pagecache {

// A sync after a write into blocks the file already has only flushes data; a write that grows the
// file also commits its new size and block map, which costs several times more. So when a flush
// seals a buffer short of its segment's end, the rest of the segment's slot past the end of "db"
// is written with zeros, before the buffer that goes on there exists, and the flushes after it
// only overwrite. Loads that fill whole segments never pay for it. A zero region is what the
// log's readers already take as the end of a segment's messages. A failure here is left to the
// real write to report.
void extend_file_over_slot(IoBufs& iobufs, LogOffset slot) {
  if (iobufs.config->temporary) return;
  auto len = iobufs.file->len();
  const LogOffset end = slot - slot % iobufs.segment_size + iobufs.segment_size;
  // Recovery zeroes a segment it continues in up to its last byte; that byte alone is not worth it.
  if (!len || *len + 1 >= end) return;
  const LogOffset from = std::max<LogOffset>(*len, slot);
  std::vector<std::uint8_t> zeros(end - from);
  if (auto w = io::write_all_at(*iobufs.file, zeros, from); !w)
    LOG_DEBUG(kIobufLog, "could not extend the log over the slot at {}: {}", slot,
              w.error().display());
}

// ---- buffers -------------------------------------------------------------------------------

namespace {
// A bulk load fills segments faster than the writers drain them, so dozens are in flight at once
// and come back together; keeping only a few made most segments of such a load fault in and zero
// fresh pages. So the pool keeps up to a fixed amount of memory, and a few blocks of any size.
constexpr std::size_t kKeptBytes = std::size_t{32} << 20;
constexpr std::size_t kMinKeptBlocks = 4;

std::size_t kept_blocks(std::size_t block_size) noexcept {
  return std::max(kMinKeptBlocks, kKeptBytes / std::max<std::size_t>(block_size, 1));
}
}  // namespace

DataBlockPool::~DataBlockPool() {
  for (std::uint8_t* b : free_) ::operator delete (b, std::align_val_t{8192});
}

std::uint8_t* DataBlockPool::take() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      std::uint8_t* b = free_.back();
      free_.pop_back();
      return b;
    }
  }
  auto* b = static_cast<std::uint8_t*>(
      ::operator new (block_size_, std::align_val_t{8192}, std::nothrow));
  if (!b) fatal("failed to allocate critical IO buffer");
  return b;
}

void DataBlockPool::give(std::uint8_t* block) noexcept {
  {
    std::lock_guard lk(mu_);
    if (free_.size() < kept_blocks(block_size_)) {
      free_.push_back(block);
      return;
    }
  }
  ::operator delete (block, std::align_val_t{8192});
}

DataBlock::DataBlock(std::shared_ptr<DataBlockPool> pool)
    : pool_(std::move(pool)), data_(pool_->take()) {}

DataBlock::~DataBlock() { pool_->give(data_); }

std::string IoBuf::debug() const {
  return fmt::format("IoBuf {{ lsn: {}, offset: {}, base: {}, capacity: {}, header: {} }}", lsn,
                     offset, base, capacity, header.load(std::memory_order_acquire));
}

void IoBufRef::reset() noexcept {
  if (p_ && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
  p_ = nullptr;
}

void TaskTracker::begin() {
  std::lock_guard lk(mu_);
  ++running_;
}

void TaskTracker::end() {
  std::lock_guard lk(mu_);
  if (--running_ == 0) cv_.notify_all();
}

void TaskTracker::wait_idle() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}

tl::expected<void, base::IoError> SyncBatcher::sync_after_write(io::File& file) {
  std::unique_lock lk(mu_);
  const std::uint64_t ticket = ++writes_done_;
  for (;;) {
    if (failed_) return tl::unexpected(*failed_);
    if (synced_upto_ >= ticket) return {};
    if (in_progress_) {
      cv_.wait(lk);
      continue;
    }
    in_progress_ = true;
    const std::uint64_t covers = writes_done_;
    ++syncs_;
    lk.unlock();
    const auto started = std::chrono::steady_clock::now();
    auto r = file.sync_data();
    last_sync_ns_.store((std::chrono::steady_clock::now() - started) / std::chrono::nanoseconds(1),
                        std::memory_order_relaxed);
    lk.lock();
    in_progress_ = false;
    if (r)
      synced_upto_ = std::max(synced_upto_, covers);
    else
      failed_ = r.error();
    cv_.notify_all();
  }
}

bool SyncBatcher::wait_while_syncing() {
  std::unique_lock lk(mu_);
  if (!in_progress_) return false;
  // Bounded like every other wait for the log: a sync that never returns is the device's fault,
  // and the caller goes on with its own flush.
  cv_.wait_for(lk, std::chrono::seconds(1), [&] { return !in_progress_; });
  return true;
}

std::uint64_t SyncBatcher::syncs() const {
  std::lock_guard lk(mu_);
  return syncs_;
}

std::chrono::nanoseconds SyncBatcher::last_sync_time() const {
  return std::chrono::nanoseconds(last_sync_ns_.load(std::memory_order_relaxed));
}

void FlushGroup::join(Lsn buffer_lsn) {
  std::lock_guard lk(mu_);
  // A flush that read the current buffer just before it was replaced no longer gathers with it.
  if (buffer_lsn < gathering_lsn_) return;
  if (buffer_lsn != gathering_lsn_) {
    gathering_lsn_ = buffer_lsn;
    gathered_ = 0;
  }
  ++gathered_;
  if (waiting_ != 0 && gathered_ >= expected_) cv_.notify_all();
}

void FlushGroup::wait_for_members(Lsn buffer_lsn, std::chrono::nanoseconds limit) {
  std::unique_lock lk(mu_);
  if (gathered_enough(buffer_lsn)) return;
  ++waiting_;
  const bool came = cv_.wait_for(lk, limit, [&] { return gathered_enough(buffer_lsn); });
  --waiting_;
  // Threads that stopped flushing cost one short wait, not one per sync.
  if (!came) expected_ = gathered_;
}

void FlushGroup::sealing(Lsn buffer_lsn) {
  std::lock_guard lk(mu_);
  if (buffer_lsn != gathering_lsn_) return;
  sealed_lsn_ = buffer_lsn;
  sealed_members_ = gathered_;
}

void FlushGroup::completed(Lsn buffer_lsn) {
  std::lock_guard lk(mu_);
  if (buffer_lsn != sealed_lsn_) return;
  const std::uint32_t already_in_next = gathering_lsn_ > buffer_lsn ? gathered_ : 0;
  expected_ = sealed_members_ + already_in_next;
  sealed_lsn_ = -1;
}

IoBufs::IoBufs(std::shared_ptr<const Inner> cfg, std::shared_ptr<io::File> f, SegmentAccountant sa)
    : config(std::move(cfg)),
      file(std::move(f)),
      segment_size(config->segment_size),
      accountant(std::move(sa)),
      segment_cleaner(accountant.segment_cleaner),
      max_header_stable_lsn(std::make_shared<std::atomic<Lsn>>(-1)),
      blocks(std::make_shared<DataBlockPool>(segment_size)) {}

IoBufs::~IoBufs() {
  IoBuf* cur = iobuf.exchange(nullptr, std::memory_order_acq_rel);
  if (!cur) fatal("assertion failed: !self.iobuf.is_null()");
  IoBufRef::adopt(cur).reset();
  SegmentOpNode* n = deferred_ops.exchange(nullptr, std::memory_order_acquire);
  while (n) delete std::exchange(n, n->next);
}

std::string IoBufs::debug() const {
  auto g = epoch::pin();
  IoBuf* cur = iobuf.load(std::memory_order_acquire);
  return fmt::format("IoBufs {{ buf: {} }}", cur ? cur->debug() : std::string("null"));
}

std::shared_ptr<IoBufs> start_iobufs(std::shared_ptr<const Inner> config,
                                     std::shared_ptr<io::File> file, SegmentAccountant accountant,
                                     const LogStart& start) {
  auto iobufs = std::make_shared<IoBufs>(std::move(config), std::move(file), std::move(accountant));
  const std::uint64_t seg = iobufs->segment_size;
  auto* b = new IoBuf();
  b->buf = std::make_shared<DataBlock>(iobufs->blocks);
  b->base = start.base;
  b->offset = start.offset;
  b->lsn = start.lsn;
  b->capacity = seg - start.base;
  b->stored_max_stable_lsn = -1;
  if (start.opens_segment) store_segment_header(*b, 0, start.lsn, start.stable_lsn);
  iobufs->iobuf.store(b, std::memory_order_release);
  iobufs->stable_mark = start.stable_lsn;
  iobufs->stable_lsn.store(start.stable_lsn, std::memory_order_release);
  iobufs->max_reserved_lsn.store(start.stable_lsn, std::memory_order_release);
  iobufs->max_header_stable_lsn->store(start.max_header_stable_lsn, std::memory_order_release);
  return iobufs;
}

void store_segment_header(IoBuf& iobuf, std::uint64_t /*last_header*/, Lsn lsn,
                          Lsn max_stable_lsn) {
  LOG_DEBUG(kIobufLog, "storing lsn {} in beginning of buffer", lsn);
  if (!(iobuf.capacity >= SEG_HEADER_LEN))
    fatal("assertion failed: self.capacity >= SEG_HEADER_LEN");
  iobuf.lsn = lsn;
  iobuf.stored_max_stable_lsn = max_stable_lsn;
  auto bytes = encode_segment_header(lsn, max_stable_lsn);
  std::memcpy(iobuf.room(), bytes.data(), bytes.size());
  iobuf.header.store(SEG_HEADER_LEN, std::memory_order_release);
}

void wake_stable_waiters(IoBufs& iobufs) {
  { std::lock_guard lk(iobufs.intervals_mu); }
  iobufs.stable_cv.notify_all();
}

// ---- sealing -------------------------------------------------------------------------------

VoidResult maybe_seal(IoBufs& iobufs_ref, IoBuf& iobuf, std::uint64_t h, bool maxed,
                      bool write_here) {
  IoBufs* iobufs = &iobufs_ref;
  if (header::is_sealed(h)) return {};
  const std::uint64_t res_len = header::offset(h);
  if (res_len > iobuf.capacity) return {};
  if (maxed || iobuf.capacity - res_len < MAX_MSG_HEADER_LEN) {
    maxed = true;
    LOG_TRACE(kIobufLog, "setting maxed to true for iobuf with lsn {}", iobuf.lsn);
  }
  std::uint64_t expected = h;
  std::uint64_t sealed = header::seal(h, maxed);
  if (!iobuf.header.compare_exchange_strong(expected, sealed, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
    return {};
  LOG_TRACE(kIobufLog, "sealed iobuf with lsn {}", iobuf.lsn);
  iobufs->sealed_unwritten.fetch_add(1, std::memory_order_acq_rel);
  if (res_len > iobuf.capacity + SEG_HEADER_LEN)
    fatal(fmt::format("res_len of {} higher than buffer capacity {}", res_len, iobuf.capacity));
  if (iobuf.offset == UINT64_MAX) fatal("assertion failed: iobuf.offset != LogOffset::max_value()");

  auto* next = new IoBuf();
  if (!maxed) {
    LOG_DEBUG(kIobufLog, "advancing offset within the current segment from {} to {}", iobuf.offset,
              iobuf.offset + res_len);
    next->buf = iobuf.buf;
    next->base = iobuf.base + res_len;
    next->offset = iobuf.offset + res_len;
    next->lsn = iobuf.lsn + static_cast<Lsn>(res_len);
    next->capacity = iobuf.capacity - res_len;
    // Nothing lies behind the sealed bytes yet: the buffer that goes on there is not installed.
    extend_file_over_slot(*iobufs, next->offset);
  } else {
    const Lsn seg = static_cast<Lsn>(iobufs->segment_size);
    const Lsn next_lsn = (iobuf.lsn / seg + 1) * seg;
    LOG_DEBUG(kIobufLog, "rolling to new segment after clearing {}-{}", iobuf.offset,
              iobuf.offset + res_len);
    tl::expected<LogOffset, Error> slot;
    {
      std::lock_guard lk(iobufs->sa_mu);
      slot = iobufs->accountant.sa_next(next_lsn);
    }
    if (!slot) {
      delete next;
      set_global_error(*iobufs->config, clone_error(slot.error()));
      wake_stable_waiters(*iobufs);
      return tl::unexpected(std::move(slot.error()));
    }
    next->buf = std::make_shared<DataBlock>(iobufs->blocks);
    next->base = 0;
    next->offset = *slot;
    next->lsn = next_lsn;
    next->capacity = iobufs->segment_size;
    store_segment_header(*next, sealed, next_lsn,
                         iobufs->stable_lsn.load(std::memory_order_acquire));
  }

  {
    auto guard = epoch::pin();
    IoBuf* old;
    {
      std::lock_guard lk(iobufs->intervals_mu);
      old = iobufs->iobuf.exchange(next, std::memory_order_acq_rel);
    }
    // Threads that loaded the old pointer may still be about to take their reference.
    guard.defer([old] { IoBufRef::adopt(old).reset(); });
    // The old buffer may pin a whole segment's data block: hand it over for collection now.
    guard.flush();
  }
  iobufs->stable_cv.notify_all();

  if (header::n_writers(h) != 0) return {};
  if (auto e = check_global_error(*iobufs->config); !e) return e;
  if (write_here) {
    // A failure is stored as the global error and reaches the caller through its wait.
    write_iobuf_task(*iobufs, iobuf, WriteFrom::MaybeSeal);
    return {};
  }
  LOG_TRACE(kIobufLog, "asynchronously writing iobuf with lsn {} to log from maybe_seal",
            iobuf.lsn);
  return queue_write(*iobufs, IoBufRef::share(&iobuf), WriteFrom::MaybeSeal);
}

tl::expected<std::size_t, Error> roll_iobuf(IoBufs& iobufs) {
  IoBufRef buf;
  {
    auto guard = epoch::pin();
    buf = IoBufRef::share(iobufs.iobuf.load(std::memory_order_acquire));
  }
  std::uint64_t h = buf->header.load(std::memory_order_acquire);
  if (header::is_sealed(h)) {
    LOG_TRACE(kIobufLog, "skipping roll_iobuf due to already-sealed header");
    return 0;
  }
  if (header::offset(h) == 0) {
    LOG_TRACE(kIobufLog, "skipping roll_iobuf due to empty segment");
    return 0;
  }
  LOG_TRACE(kIobufLog, "sealing ioubuf from  roll_iobuf");
  if (auto r = maybe_seal(iobufs, *buf, h, false); !r) return tl::unexpected(std::move(r.error()));
  return static_cast<std::size_t>(header::offset(h));
}

// ---- writing -------------------------------------------------------------------------------

namespace {

// Owns what one write needs; the declaration order is the release order that matters: the
// buffer and IoBufs go before the tracker is told, so teardown sees the file released.
class WriteTask {
 public:
  WriteTask(std::shared_ptr<IoBufs> iobufs, IoBufRef iobuf, WriteFrom from)
      : tasks_(iobufs->tasks), iobufs_(std::move(iobufs)), iobuf_(std::move(iobuf)), from_(from) {
    tasks_->begin();
  }
  WriteTask(WriteTask&& o) noexcept
      : tasks_(std::move(o.tasks_)),
        iobufs_(std::move(o.iobufs_)),
        iobuf_(std::move(o.iobuf_)),
        from_(o.from_) {}
  WriteTask(const WriteTask&) = delete;
  ~WriteTask() { finish(); }

  void operator()() {
    write_iobuf_task(*iobufs_, *iobuf_, from_);
    finish();
  }

 private:
  void finish() {
    if (!tasks_) return;
    iobuf_.reset();
    iobufs_.reset();
    std::exchange(tasks_, nullptr)->end();
  }
  std::shared_ptr<TaskTracker> tasks_;
  std::shared_ptr<IoBufs> iobufs_;
  IoBufRef iobuf_;
  WriteFrom from_;
};

}  // namespace

VoidResult queue_write(IoBufs& iobufs, IoBufRef iobuf, WriteFrom from) {
  (void)threadpool_spawn(WriteTask(iobufs.shared_from_this(), std::move(iobuf), from));
  return {};
}

void write_iobuf_task(IoBufs& iobufs, IoBuf& iobuf, WriteFrom from) {
  VoidResult r = write_to_log(iobufs, iobuf);
  const bool last = iobufs.sealed_unwritten.fetch_sub(1, std::memory_order_acq_rel) == 1;
  if (r) {
    if (last) wake_stable_waiters(iobufs);
    return;
  }
  const char* target = from == WriteFrom::MaybeSeal ? kIobufLog : kLoggerLog;
  LOG_ERROR(target, "hit error while writing iobuf with lsn {}: {}", iobuf.lsn, r.error().debug());
  set_global_error(*iobufs.config, std::move(r.error()));
  // Both hand-over paths wake the waiters, so a failed write is reported at once.
  wake_stable_waiters(iobufs);
}

VoidResult write_to_log(IoBufs& iobufs, IoBuf& iobuf) {
  const std::uint64_t seg = iobufs.segment_size;
  const std::uint64_t h = iobuf.header.load(std::memory_order_acquire);
  const std::uint64_t res_len = header::offset(h);
  if (iobuf.offset == UINT64_MAX) fatal("created reservation for uninitialized slot");
  if (iobuf.offset % seg != static_cast<std::uint64_t>(iobuf.lsn) % seg)
    fatal("assertion failed: iobuf.offset % segment_size == iobuf.lsn % segment_size");
  if (!header::is_sealed(h)) fatal("assertion failed: header::is_sealed(header)");
  LOG_TRACE(kIobufLog, "write_to_log log_offset {} lsn {} len {}", iobuf.offset, iobuf.lsn,
            res_len);

  const bool maxed = header::is_maxed(h);
  if (maxed) {
    std::size_t r = iobuf.capacity - res_len;
    std::uint8_t* tail = iobuf.room() + res_len;
    if (r >= MAX_MSG_HEADER_LEN) {
      std::uint64_t segno = static_cast<std::uint64_t>(iobuf.lsn) / seg;
      write_segment_tail(std::span<std::uint8_t>(tail, r), segno);
    } else if (r > 0) {
      std::memset(tail, 0, r);
    }
  }

  const std::size_t len = maxed ? iobuf.capacity : res_len;
  std::span<const std::uint8_t> bytes(iobuf.room(), len);
  if (auto w = io::write_all_at(*iobufs.file, bytes, iobuf.offset); !w)
    return tl::unexpected(Error::io(std::move(w.error())));

  // A flush promises durability: the data and the file size must reach the device, which a range
  // sync alone does not give.
  if (!iobufs.config->temporary && len != 0) {
    if (auto s = iobufs.sync_batcher.sync_after_write(*iobufs.file); !s)
      return tl::unexpected(Error::io(std::move(s.error())));
  }

  if (len != 0) {
    std::size_t complete_len =
        maxed ? static_cast<std::size_t>(
                    static_cast<Lsn>(seg) * (iobuf.lsn / static_cast<Lsn>(seg) + 1) - iobuf.lsn)
              : len;
    LOG_DEBUG(kIobufLog, "wrote lsns {}-{} to disk at offsets {}-{}, maxed {} complete_len {}",
              iobuf.lsn, iobuf.lsn + static_cast<Lsn>(len) - 1, iobuf.offset,
              iobuf.offset + len - 1, maxed, complete_len);
    // Before the release, so the count of the next group sees none of these flushes yet.
    iobufs.flush_group.completed(iobuf.lsn);
    mark_interval(iobufs, iobuf.lsn, complete_len);
  }

  auto guard = epoch::pin();
  {
    Lsn value = iobuf.stored_max_stable_lsn;
    std::shared_ptr<std::atomic<Lsn>> cell = iobufs.max_header_stable_lsn;
    guard.defer([value, cell] {
      LOG_TRACE(kIobufLog, "bumping atomic header lsn to {}", value);
      Lsn cur = cell->load(std::memory_order_acquire);
      while (cur < value && !cell->compare_exchange_weak(cur, value, std::memory_order_acq_rel,
                                                         std::memory_order_acquire)) {
      }
    });
  }
  Lsn header_stable = iobufs.max_header_stable_lsn->load(std::memory_order_acquire);
  {
    std::lock_guard lk(iobufs.sa_mu);
    if (auto d = drain_deferred_ops(iobufs); !d) return d;
    if (auto s = iobufs.accountant.stabilize(header_stable); !s) return s;
  }
  guard.flush();
  return {};
}

VoidResult drain_deferred_ops(IoBufs& iobufs) {
  SegmentOpNode* n = iobufs.deferred_ops.exchange(nullptr, std::memory_order_acquire);
  VoidResult result;
  while (n) {
    SegmentOpNode* next = n->next;
    if (result) result = iobufs.accountant.apply(n->op);
    delete n;  // no pusher ever reads a node back, so it can go at once
    n = next;
  }
  return result;
}

void push_segment_op(IoBufs& iobufs, SegmentOp op) {
  auto* node = new SegmentOpNode{std::move(op), nullptr};
  node->next = iobufs.deferred_ops.load(std::memory_order_relaxed);
  while (!iobufs.deferred_ops.compare_exchange_weak(node->next, node, std::memory_order_release,
                                                    std::memory_order_relaxed)) {
  }
}

VoidResult sa_mark_replace(IoBufs& iobufs, PageId pid, Lsn lsn,
                           const std::vector<SegmentFragment>& old_infos,
                           const SegmentFragment& new_info) {
  std::unique_lock lk(iobufs.sa_mu, std::try_to_lock);
  if (!lk.owns_lock()) {
    push_segment_op(iobufs, SegmentOpReplace{pid, lsn, old_infos, new_info});
    return {};
  }
  if (auto r = iobufs.accountant.mark_replace(pid, lsn, old_infos, new_info); !r) return r;
  return drain_deferred_ops(iobufs);
}

void mark_interval(IoBufs& iobufs, Lsn whence, std::size_t len) {
  LOG_DEBUG(kIobufLog, "mark_interval({}, {})", whence, len);
  if (len == 0) fatal(fmt::format("mark_interval called with an empty length at {}", whence));
  {
    std::lock_guard lk(iobufs.intervals_mu);
    auto& ranges = iobufs.fsynced_ranges;
    std::pair<Lsn, Lsn> iv{whence, whence + static_cast<Lsn>(len) - 1};
    LOG_TRACE(kIobufLog, "pushing interval ({}, {}) into fsynced_ranges {}", iv.first, iv.second,
              ranges.size());
    if (!ranges.empty() && ranges.back().first == iv.second + 1) {
      ranges.back().first = iv.first;
    } else if (!ranges.empty() && ranges.back().second + 1 == iv.first) {
      ranges.back().second = iv.second;
    } else {
      ranges.push_back(iv);
    }
    if (ranges.size() >= 2) std::sort(ranges.begin(), ranges.end(), std::greater<>());
    while (!ranges.empty()) {
      auto [low, high] = ranges.back();
      if (!(low <= high) || low <= iobufs.stable_mark)
        fatal(fmt::format(
            "somehow, we marked offset {} stable while interval {}-{} had not yet been applied!",
            iobufs.stable_mark, low, high));
      if (low != iobufs.stable_mark + 1) break;
      LOG_DEBUG(kIobufLog, "new highest interval: {} - {}", low, high);
      ranges.pop_back();
      iobufs.stable_mark = high;
    }
    LOG_TRACE(kIobufLog, "mark_interval new highest lsn {}", iobufs.stable_mark);
    iobufs.stable_lsn.store(iobufs.stable_mark, std::memory_order_release);
  }
  iobufs.stable_cv.notify_all();
}

namespace {

// Bytes of a buffer cannot be durable before those of the buffers sealed ahead of it. While those
// are still on their way, writers that flush meanwhile add to the current buffer, so sealing it
// only once they are stable lets one write and one sync carry all of them, however late the pool
// gets to the earlier writes. A lone writer finds nothing ahead and does not wait.
bool wait_for_earlier_buffers(IoBufs& iobufs, Lsn buffer_lsn) {
  auto done = [&] {
    return iobufs.sealed_unwritten.load(std::memory_order_acquire) == 0 ||
           iobufs.stable_lsn.load(std::memory_order_acquire) >= buffer_lsn - 1 ||
           !check_global_error(*iobufs.config);
  };
  std::unique_lock lk(iobufs.intervals_mu);
  if (done()) return false;
  // Bounded like every other wait for the log.
  iobufs.stable_cv.wait_for(lk, std::chrono::seconds(1), done);
  return true;
}

// Long enough for the flushes a sync released to come back with their next change; short against
// the sync itself, and a stalled device is no reason to hold flushes back for long.
std::chrono::nanoseconds member_wait_limit(const IoBufs& iobufs) {
  return std::min<std::chrono::nanoseconds>(iobufs.sync_batcher.last_sync_time() / 2,
                                            std::chrono::milliseconds(2));
}

}  // namespace

tl::expected<std::size_t, Error> make_stable(IoBufs& iobufs, Lsn lsn, bool partial) {
  const Lsn s0 = iobufs.stable_lsn.load(std::memory_order_acquire);
  if (s0 >= lsn) return 0;
  auto advanced = [&] {
    return static_cast<std::size_t>(iobufs.stable_lsn.load(std::memory_order_acquire) - s0);
  };
  bool joined_group = false;
  Lsn joined_lsn = -1, awaited_lsn = -1;
  for (;;) {
    if (auto e = check_global_error(*iobufs.config); !e) {
      wake_stable_waiters(iobufs);
      return tl::unexpected(std::move(e.error()));
    }
    IoBufRef buf;
    {
      auto guard = epoch::pin();
      buf = IoBufRef::share(iobufs.iobuf.load(std::memory_order_acquire));
    }
    std::uint64_t h = buf->header.load(std::memory_order_acquire);
    if (header::offset(h) != 0 && !header::is_sealed(h) && buf->lsn <= lsn) {
      // Group commit: while earlier buffers or a sync are in flight, writers that flush meanwhile
      // add to this buffer; sealing it once they are done lets one write and one sync carry all
      // of them. A read that needs the bytes in the file (partial) does not wait for a sync it
      // does not need.
      if (!partial && !iobufs.config->temporary) {
        if (std::exchange(joined_lsn, buf->lsn) != buf->lsn) iobufs.flush_group.join(buf->lsn);
        if (wait_for_earlier_buffers(iobufs, buf->lsn)) continue;
        if (!joined_group) {
          joined_group = true;
          if (iobufs.sync_batcher.wait_while_syncing()) continue;
        }
        if (std::exchange(awaited_lsn, buf->lsn) != buf->lsn) {
          iobufs.flush_group.wait_for_members(buf->lsn, member_wait_limit(iobufs));
          continue;
        }
        iobufs.flush_group.sealing(buf->lsn);
      }
      // The flush waits for this write anyway, so it writes the buffer itself when no writer is
      // left in it, saving the hand-over to a pool thread and back; a partial read only needs
      // the bytes in the file and leaves the write to the pool.
      if (auto r = maybe_seal(iobufs, *buf, h, false, /*write_here=*/!partial); !r)
        return tl::unexpected(std::move(r.error()));
      if (iobufs.stable_lsn.load(std::memory_order_acquire) >= lsn) return advanced();
      continue;
    }
    buf.reset();
    std::unique_lock lk(iobufs.intervals_mu);
    if (auto e = check_global_error(*iobufs.config); !e) {
      lk.unlock();
      iobufs.stable_cv.notify_all();
      return tl::unexpected(std::move(e.error()));
    }
    if (partial) {
      if (iobufs.stable_mark > lsn) return advanced();
      for (auto [low, high] : iobufs.fsynced_ranges)
        if (low <= lsn && lsn < high) return advanced();
    }
    if (iobufs.stable_lsn.load(std::memory_order_acquire) >= lsn) {
      LOG_DEBUG(kIobufLog, "make_stable({}) returning", lsn);
      return advanced();
    }
    LOG_TRACE(kIobufLog, "waiting on cond var for make_stable({})", lsn);
    iobufs.stable_cv.wait_for(lk, std::chrono::seconds(1));
  }
}

}  // namespace dravo::pagecache
