// The write side of the log: in-memory IO buffers cut from segments, lock-free room claims,
// sealing, the hand-over of sealed buffers to the IO pool, the write itself, and the stable Lsn
// that flushes wait for.
//
// Ownership and threads:
// - IoBufs is shared by the Log handle, every open Reservation (through its Log) and every
//   queued write task. Any thread reserves; pool threads write sealed buffers.
// - The current-buffer pointer changes only by swap under the intervals mutex; its readers hold an
//   epoch guard from the load until they have taken their own reference, and the pointer's
//   reference on a replaced buffer is released through the epoch.
// - The accountant lock (sa_mu) and the intervals mutex are never held together.
// - Deferred actions never own IoBufs or the file, so the file closes with the last Log handle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <dravo/config.hpp>
#include <dravo/error.hpp>
#include <dravo/types.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "file_io.hpp"
#include "pagecache/header.hpp"
#include "pagecache/log_format.hpp"
#include "pagecache/segment.hpp"

namespace dravo::pagecache {

// Segment-sized memory of one log, kept for reuse once its segment is written: a load that fills
// segments one after the other would otherwise fault in and zero a fresh segment's worth of pages
// for each. Holds up to 32 MiB of free blocks (never fewer than four) while the log is open.
// Thread-safe; blocks given back after the log is gone are freed by the last holder.
class DataBlockPool {
 public:
  explicit DataBlockPool(std::size_t block_size) : block_size_(block_size) {}
  ~DataBlockPool();
  DataBlockPool(const DataBlockPool&) = delete;
  DataBlockPool& operator=(const DataBlockPool&) = delete;
  std::size_t block_size() const noexcept { return block_size_; }
  // A block of block_size bytes aligned to 8192; its contents are whatever was last written.
  std::uint8_t* take();
  void give(std::uint8_t* block) noexcept;

 private:
  std::size_t block_size_;
  std::mutex mu_;                    // guards free_
  std::vector<std::uint8_t*> free_;  // guarded by mu_
};

// The data block of one segment, aligned to 8192 bytes and shared by every buffer cut from it.
// A write hands the file only bytes that were filled in (segment header, claimed messages, the
// closing tail); at most the body of a message canceled before its writer filled it keeps older
// bytes of the same log, and readers skip canceled messages. So a reused block needs no clearing.
class DataBlock {
 public:
  explicit DataBlock(std::shared_ptr<DataBlockPool> pool);
  ~DataBlock();
  DataBlock(const DataBlock&) = delete;
  DataBlock& operator=(const DataBlock&) = delete;
  std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return pool_->block_size(); }

 private:
  std::shared_ptr<DataBlockPool> pool_;
  std::uint8_t* data_;
};

struct alignas(128) IoBuf {
  // Alone on its cache line: every claim hits it.
  std::atomic<std::uint64_t> header{0};
  alignas(128) std::atomic<std::uint64_t> refs{1};
  std::shared_ptr<DataBlock> buf;
  std::size_t base = 0;
  LogOffset offset = 0;
  Lsn lsn = 0;
  std::size_t capacity = 0;
  Lsn stored_max_stable_lsn = -1;

  std::uint8_t* room() const noexcept { return buf->data() + base; }
  std::string debug() const;
};

// An owning reference on an IoBuf.
class IoBufRef {
 public:
  IoBufRef() = default;
  // Adopts one reference already counted for the caller.
  static IoBufRef adopt(IoBuf* b) noexcept {
    IoBufRef r;
    r.p_ = b;
    return r;
  }
  // Takes a new reference on a buffer kept alive by someone else (or the caller's guard).
  static IoBufRef share(IoBuf* b) noexcept {
    b->refs.fetch_add(1, std::memory_order_relaxed);
    return adopt(b);
  }
  IoBufRef(IoBufRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  IoBufRef& operator=(IoBufRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  IoBufRef(const IoBufRef& o) = delete;
  IoBufRef& operator=(const IoBufRef&) = delete;
  ~IoBufRef() { reset(); }

  void reset() noexcept;
  IoBuf* get() const noexcept { return p_; }
  IoBuf* operator->() const noexcept { return p_; }
  IoBuf& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  IoBuf* release() noexcept { return std::exchange(p_, nullptr); }

 private:
  IoBuf* p_ = nullptr;
};

// Counts pool tasks that still hold the log's file, so teardown can wait until they are gone.
class TaskTracker {
 public:
  void begin();
  void end();
  void wait_idle();

 private:
  std::mutex mu_;  // guards running_
  std::condition_variable cv_;
  std::uint64_t running_ = 0;
};

// Group commit for the data syncs of buffer writes: a write that finished before a sync started
// is covered by that sync, so writers that finish while a sync runs share the next one instead of
// each issuing their own.
class SyncBatcher {
 public:
  // Call after the write completed: returns once a sync that started after it has succeeded.
  tl::expected<void, base::IoError> sync_after_write(io::File& file);
  // Waits for the sync in progress, if any, to end; true when there was one.
  bool wait_while_syncing();
  std::uint64_t syncs() const;
  // How long the last sync took; 0 before the first.
  std::chrono::nanoseconds last_sync_time() const;

 private:
  std::atomic<std::int64_t> last_sync_ns_{0};
  mutable std::mutex mu_;  // guards the members below it
  std::condition_variable cv_;
  std::uint64_t writes_done_ = 0;  // tickets handed out
  std::uint64_t synced_upto_ = 0;  // tickets covered by a finished sync
  bool in_progress_ = false;
  std::uint64_t syncs_ = 0;
  // A failed sync fails every write it was meant to cover, and all later.
  std::optional<base::IoError> failed_;
};

// Keeps the flushing threads in one group per sync. When a group's sync ends, its flushes come
// back with their next change a moment later; a buffer sealed before they do leaves them for the
// sync after, and the threads split into groups that take turns, each sync carrying only half of
// them. So a flush about to seal waits, briefly, until the buffer holds as many flushes as the
// ended group released plus those that had joined the buffer while that group was syncing.
class FlushGroup {
 public:
  // Counts a flush among those of the buffer at buffer_lsn; once per flush and buffer.
  void join(Lsn buffer_lsn);
  // Returns once the flushes expected in the buffer at buffer_lsn have joined it, another buffer
  // is gathering, or `limit` passed; after a wait that ran out, fewer are expected.
  void wait_for_members(Lsn buffer_lsn, std::chrono::nanoseconds limit);
  // The buffer at buffer_lsn is being sealed by one of its flushes.
  void sealing(Lsn buffer_lsn);
  // The buffer at buffer_lsn is written and synced; call before its flushes are released.
  void completed(Lsn buffer_lsn);

 private:
  bool gathered_enough(Lsn buffer_lsn) const {
    return gathering_lsn_ != buffer_lsn || gathered_ >= expected_;
  }
  std::mutex mu_;  // guards the members below it
  std::condition_variable cv_;
  Lsn gathering_lsn_ = -1;  // the newest buffer a flush joined
  std::uint32_t gathered_ = 0;
  Lsn sealed_lsn_ = -1;  // the group's buffer on its way to the disk
  std::uint32_t sealed_members_ = 0;
  std::uint32_t expected_ = 0;
  std::uint32_t waiting_ = 0;
};

struct SegmentOpNode {
  SegmentOp op;
  SegmentOpNode* next = nullptr;
};

struct IoBufs : std::enable_shared_from_this<IoBufs> {
  // The running configuration: the record and the open "db".
  std::shared_ptr<const Inner> config;
  std::shared_ptr<io::File> file;
  std::uint64_t segment_size = 0;

  // The accountant lock guards `accountant`.
  std::mutex sa_mu;  // guards accountant
  SegmentAccountant accountant;
  // Accounting left by page updates that found sa_mu taken; drained by the next holder.
  std::atomic<SegmentOpNode*> deferred_ops{nullptr};
  std::shared_ptr<SegmentCleaner> segment_cleaner;

  std::atomic<IoBuf*> iobuf{nullptr};

  std::mutex intervals_mu;                          // guards fsynced_ranges and stable_mark
  std::vector<std::pair<Lsn, Lsn>> fsynced_ranges;  // guarded by intervals_mu
  Lsn stable_mark = -1;                             // guarded by intervals_mu
  std::condition_variable stable_cv;
  std::atomic<Lsn> stable_lsn{-1};
  std::atomic<Lsn> max_reserved_lsn{-1};
  // Buffers sealed whose write task has not yet ended; flushes wait for them to join a group.
  std::atomic<std::uint64_t> sealed_unwritten{0};
  std::shared_ptr<std::atomic<Lsn>> max_header_stable_lsn;

  std::shared_ptr<TaskTracker> tasks = std::make_shared<TaskTracker>();
  std::shared_ptr<DataBlockPool> blocks;
  SyncBatcher sync_batcher;
  FlushGroup flush_group;

  IoBufs(std::shared_ptr<const Inner> config, std::shared_ptr<io::File> file,
         SegmentAccountant accountant);
  ~IoBufs();
  IoBufs(const IoBufs&) = delete;
  IoBufs& operator=(const IoBufs&) = delete;

  std::string debug() const;
};

// Values the start of the page cache hands to the write side.
struct LogStart {
  std::size_t base = 0;
  LogOffset offset = 0;
  Lsn lsn = 0;
  // Write a segment header at the start of the first buffer (it opens a new segment).
  bool opens_segment = true;
  Lsn stable_lsn = -1;
  Lsn max_header_stable_lsn = -1;
};

std::shared_ptr<IoBufs> start_iobufs(std::shared_ptr<const Inner> config,
                                     std::shared_ptr<io::File> file, SegmentAccountant accountant,
                                     const LogStart& start);

// Writes zeros from `slot`, a position inside a segment's slot, to the end of that slot, over
// the part that lies past the end of "db".
void extend_file_over_slot(IoBufs& iobufs, LogOffset slot);

void store_segment_header(IoBuf& iobuf, std::uint64_t last_header, Lsn lsn, Lsn max_stable_lsn);

// Seals the buffer (unless someone else did) and installs the next one. When no writer is left in
// it, the buffer is written: on the IO pool, or with `write_here` by the calling thread itself,
// which a caller about to wait for that very write uses. A buffer that still has writers is
// written by the last of them, on the pool.
VoidResult maybe_seal(IoBufs& iobufs, IoBuf& iobuf, std::uint64_t header, bool maxed,
                      bool write_here = false);
tl::expected<std::size_t, Error> roll_iobuf(IoBufs& iobufs);

// The last party of a sealed buffer hands it to the pool.
enum class WriteFrom { MaybeSeal, ExitReservation };
VoidResult queue_write(IoBufs& iobufs, IoBufRef iobuf, WriteFrom from);

VoidResult write_to_log(IoBufs& iobufs, IoBuf& iobuf);
void write_iobuf_task(IoBufs& iobufs, IoBuf& iobuf, WriteFrom from);
void mark_interval(IoBufs& iobufs, Lsn whence, std::size_t len);
tl::expected<std::size_t, Error> make_stable(IoBufs& iobufs, Lsn lsn, bool partial);
// Applies every deferred accounting operation, newest first. Caller holds sa_mu.
VoidResult drain_deferred_ops(IoBufs& iobufs);

// Leaves an accounting operation on the lock-free stack for the next holder of sa_mu (link_page
// pushes every link fragment this way).
void push_segment_op(IoBufs& iobufs, SegmentOp op);
// Runs mark_replace now when the accountant lock is free (draining the stack too), or defers it
// when another thread holds the lock. Never waits for the lock.
VoidResult sa_mark_replace(IoBufs& iobufs, PageId pid, Lsn lsn,
                           const std::vector<SegmentFragment>& old_infos,
                           const SegmentFragment& new_info);

// Wakes every thread waiting for the stable Lsn (after a failure was stored, for example).
void wake_stable_waiters(IoBufs& iobufs);

}  // namespace dravo::pagecache
