// Page-out tracker: records every page access with the page's size and, per shard, names the
// least recently used pages once the shard's charged total passes its capacity.
//
// Recording is lock-free (one atomic increment and one store). Ordering work is done in batches of
// 64 accesses by the thread that installs a shard's next access block, and only if it wins the
// shard's FastLock; a thread that misses the lock leaves the batch for the next one.
//
// Callers hold an epoch guard across `accessed`: a drained block may still be written to (its
// fill count bumped) by a late thread, so drained blocks are handed to the caller's `retire`
// callable, which must free them only after every thread pinned now has unpinned.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <dravo/types.hpp>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "fastlock.hpp"

namespace dravo {

inline constexpr std::size_t kLruShards = 256;
inline constexpr std::size_t kAccessBlockSlots = 64;

struct AccessBlock {
  // Incremented before a slot is written, so it may run past the slot count.
  std::atomic<std::uint64_t> len{0};
  // Zero means "not written yet"; a written access entry is never zero.
  std::array<std::atomic<std::uint64_t>, kAccessBlockSlots> slots{};
  AccessBlock* next = nullptr;
};

// Packs a page's index in its shard (bits 0-55) and its size class (bits 56-63). The size class is
// log2 of the size rounded up to a power of two; sizes 0 and 1 are class 0.
std::uint64_t lru_access_entry(std::uint64_t index, std::uint64_t size) noexcept;
std::uint64_t lru_entry_charge(std::uint64_t entry) noexcept;

class LruShard {
 public:
  explicit LruShard(std::uint64_t capacity);
  ~LruShard();
  LruShard(const LruShard&) = delete;
  LruShard& operator=(const LruShard&) = delete;

  template <class Retire>
  std::vector<PageId> accessed(std::uint64_t index, std::uint64_t size, std::size_t shard_no,
                               Retire&& retire);

  const AccessBlock* open_block() const noexcept {
    return current_.load(std::memory_order_relaxed);
  }

  // Inspection for tests; only meaningful while no other thread uses the shard.
  std::uint64_t total() const noexcept { return total_; }
  std::uint64_t capacity() const noexcept { return capacity_; }
  std::size_t resident() const noexcept { return order_.size(); }
  std::vector<std::uint64_t> order_for_test() const { return {order_.begin(), order_.end()}; }

 private:
  struct Entry {
    std::list<std::uint64_t>::iterator node;
    bool present = false;
    std::uint64_t size = 0;
  };

  // Returns true when this call installed a new block (and must try to apply the batch).
  bool record(std::uint64_t entry);
  void apply(std::uint64_t entry, std::size_t shard_no, std::vector<PageId>& out);

  std::atomic<AccessBlock*> current_;
  std::atomic<AccessBlock*> full_{nullptr};
  FastLock lock_;
  // Guarded by lock_. The list runs from least (front) to most (back) recently used.
  std::vector<Entry> entries_;
  std::list<std::uint64_t> order_;
  std::uint64_t capacity_;
  std::uint64_t total_ = 0;
};

class Lru {
 public:
  // cache_capacity below 256 bytes is refused by stopping the process, as every shard needs at
  // least one byte.
  explicit Lru(std::uint64_t cache_capacity);

  // The block the shard of pid records into now; only ever compared, never read through. A caller
  // that saw this same block before its last record of a page may skip recording the page again:
  // a repeat within one block would only move the page past the block's other pages.
  const AccessBlock* open_block(PageId pid) const noexcept {
    return shards_[pid % kLruShards]->open_block();
  }

  template <class Retire>
  std::vector<PageId> accessed(PageId pid, std::uint64_t size, Retire&& retire) {
    const std::size_t shard_no = pid % kLruShards;
    return shards_[shard_no]->accessed(pid / kLruShards, size, shard_no,
                                       std::forward<Retire>(retire));
  }

  const LruShard& shard(std::size_t n) const { return *shards_[n]; }

 private:
  std::array<std::unique_ptr<LruShard>, kLruShards> shards_;
};

template <class Retire>
std::vector<PageId> LruShard::accessed(std::uint64_t index, std::uint64_t size,
                                       std::size_t shard_no, Retire&& retire) {
  std::vector<PageId> out;
  if (!record(lru_access_entry(index, size))) return out;
  if (!lock_.try_lock()) return out;
  AccessBlock* blk = full_.exchange(nullptr, std::memory_order_acquire);
  while (blk != nullptr) {
    for (std::size_t i = 0; i < kAccessBlockSlots; ++i) {
      std::uint64_t entry = blk->slots[i].load(std::memory_order_acquire);
      // A writer that claimed this slot is between its increment and its store.
      for (unsigned spins = 0; entry == 0; ++spins) {
        if (spins > 64) std::this_thread::yield();
        entry = blk->slots[i].load(std::memory_order_acquire);
      }
      apply(entry, shard_no, out);
    }
    AccessBlock* next = blk->next;
    retire(blk);
    blk = next;
  }
  lock_.unlock();
  return out;
}

}  // namespace dravo
