// Two-level table from page id to an atomic slot holding the page's current in-memory version.
//
// The first level is allocated once, zeroed; second-level blocks are allocated zeroed on first
// touch and installed by compare-and-swap from empty, so racing first touches agree on one block.
// Both come as zero pages from the kernel, faulted in only where touched: a small table costs a
// few pages, not the 4 MiB of its first level and 2 MiB per block.
// Slots are replaced whole by compare-and-swap; the table never edits what a slot points to.
// Replaced values are the caller's to retire through its epoch guard. Blocks live until teardown.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fatal.hpp"

namespace dravo::pagecache {

inline constexpr unsigned kPageTableL1Bits = 19;
inline constexpr unsigned kPageTableL2Bits = 18;
inline constexpr unsigned kPageTableIdBits = kPageTableL1Bits + kPageTableL2Bits;  // 37
inline constexpr std::uint64_t kPageTableL1Slots = std::uint64_t{1} << kPageTableL1Bits;
inline constexpr std::uint64_t kPageTableL2Slots = std::uint64_t{1} << kPageTableL2Bits;

[[noreturn]] void page_table_id_too_large(std::uint64_t pid);

// Anonymous zero-filled memory of `bytes`, page aligned; failure stops the process. An array of
// atomic pointers in it reads as all empty: their representation is that of a null pointer.
void* zeroed_pages(std::size_t bytes);
void release_zeroed_pages(void* p, std::size_t bytes) noexcept;

// T is the page record. The table owns the installed values: teardown deletes them.
template <class T>
class PageTableT {
 public:
  using Slot = std::atomic<T*>;

  PageTableT() : l1_(static_cast<std::atomic<Slot*>*>(zeroed_pages(kL1Bytes))) {}
  PageTableT(const PageTableT&) = delete;
  PageTableT& operator=(const PageTableT&) = delete;

  // Walks every block whole rather than stopping at the first empty slot: a lookup of an id that
  // was never allocated can install a block past a gap, and that block must not leak.
  ~PageTableT() {
    const std::uint64_t used = l1_used_.load(std::memory_order_acquire);
    for (std::uint64_t i = 0; i < used; ++i) {
      Slot* block = l1_[i].load(std::memory_order_acquire);
      if (block == nullptr) continue;
      for (std::uint64_t j = 0; j < kPageTableL2Slots; ++j)
        delete block[j].load(std::memory_order_acquire);
      release_zeroed_pages(block, kBlockBytes);
    }
    release_zeroed_pages(l1_, kL1Bytes);
  }

  // The slot of `pid`, allocating its block on first touch. Ids of 2^37 and above stop the
  // process: they come only from the id allocator, which never hands them out.
  Slot& traverse(std::uint64_t pid) {
    if (pid >= (std::uint64_t{1} << kPageTableIdBits)) page_table_id_too_large(pid);
    std::atomic<Slot*>& top = l1_[pid >> kPageTableL2Bits];
    Slot* block = top.load(std::memory_order_acquire);
    if (block == nullptr) {
      Slot* fresh = static_cast<Slot*>(zeroed_pages(kBlockBytes));
      if (top.compare_exchange_strong(block, fresh, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        block = fresh;
        blocks_allocated_.fetch_add(1, std::memory_order_relaxed);
        const std::uint64_t index = (pid >> kPageTableL2Bits) + 1;
        std::uint64_t seen = l1_used_.load(std::memory_order_relaxed);
        while (seen < index &&
               !l1_used_.compare_exchange_weak(seen, index, std::memory_order_acq_rel)) {
        }
      } else {
        release_zeroed_pages(fresh, kBlockBytes);
      }
    }
    return block[pid & (kPageTableL2Slots - 1)];
  }

  // The slot's current value (null: the page does not exist). The caller must be pinned.
  static T* load(const Slot& slot) noexcept { return slot.load(std::memory_order_acquire); }

  // Replaces `expected` by `fresh`. On failure `expected` holds the current value and the
  // caller still owns `fresh`; on success the caller must retire the old value through its guard.
  static bool cas(Slot& slot, T*& expected, T* fresh) noexcept {
    return slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                        std::memory_order_acquire);
  }

  // First install of a new id; finding a value there is a broken invariant.
  static void install_first(Slot& slot, T* page) {
    T* old = slot.exchange(page, std::memory_order_acq_rel);
    if (old != nullptr) fatal("assertion failed: old.is_null()");
  }

  std::uint64_t blocks_allocated() const noexcept {
    return blocks_allocated_.load(std::memory_order_relaxed);
  }

 private:
  static_assert(sizeof(Slot) == sizeof(T*) && Slot::is_always_lock_free);
  static constexpr std::size_t kL1Bytes = kPageTableL1Slots * sizeof(std::atomic<Slot*>);
  static constexpr std::size_t kBlockBytes = kPageTableL2Slots * sizeof(Slot);

  std::atomic<Slot*>* l1_;
  std::atomic<std::uint64_t> blocks_allocated_{0};
  std::atomic<std::uint64_t> l1_used_{0};  // one past the highest first-level entry ever set
};

}  // namespace dravo::pagecache
