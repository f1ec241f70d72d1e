/*
 * Packs page accesses into single words, gathers them in blocks that many threads fill without a
 * lock, and replays them into a least-recently-used order that names the pages to evict. A full
 * block moves from current_ to the full_ stack. Replaying changes plain members, so calls to apply
 * on one shard must not overlap.
 */
#include "lru.hpp"

#include <bit>

#include "fatal.hpp"

namespace dravo {

std::uint64_t lru_access_entry(std::uint64_t index, std::uint64_t size) noexcept {
  std::uint64_t c = 0;
  // Sizes round up to a power of two: 100 becomes 128, class 7, later charged as 128. Above 2^63
  // bit_ceil has no result, hence the clamp.
  if (size > 1) c = size > (std::uint64_t{1} << 63) ? 63 : std::countr_zero(std::bit_ceil(size));
  // Index 0 of class 0 would pack to the "unwritten" marker and stall the batch reader forever;
  // charge it one class up (callers never record pages below 2 bytes anyway).
  if (index == 0 && c == 0) c = 1;
  return (index & ((std::uint64_t{1} << 56) - 1)) | (c << 56);
}

std::uint64_t lru_entry_charge(std::uint64_t entry) noexcept {
  return std::uint64_t{1} << ((entry >> 56) & 63);
}

LruShard::LruShard(std::uint64_t capacity) : current_(new AccessBlock()), capacity_(capacity) {}

LruShard::~LruShard() {
  delete current_.load(std::memory_order_acquire);
  AccessBlock* blk = full_.exchange(nullptr, std::memory_order_acquire);
  while (blk != nullptr) {
    AccessBlock* next = blk->next;
    delete blk;
    blk = next;
  }
}

bool LruShard::record(std::uint64_t entry) {
  AccessBlock* blk = current_.load(std::memory_order_acquire);
  // The add claims a slot for this thread alone; len can run past kAccessBlockSlots.
  std::uint64_t slot = blk->len.fetch_add(1, std::memory_order_acq_rel);
  if (slot < kAccessBlockSlots) {
    blk->slots[slot].store(entry, std::memory_order_release);
    return false;
  }
  bool installed = false;
  for (;;) {
    auto* fresh = new AccessBlock();
    // One thread wins and retires the full block; a loser gets the current block in blk and tries
    // there.
    if (current_.compare_exchange_strong(blk, fresh, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      installed = true;
      AccessBlock* head = full_.load(std::memory_order_relaxed);
      do {
        blk->next = head;
      } while (!full_.compare_exchange_weak(head, blk, std::memory_order_release,
                                            std::memory_order_relaxed));
      blk = fresh;
    } else {
      // Never published, so nobody else can see it.
      delete fresh;
    }
    slot = blk->len.fetch_add(1, std::memory_order_acq_rel);
    if (slot < kAccessBlockSlots) {
      blk->slots[slot].store(entry, std::memory_order_release);
      return installed;
    }
  }
}

void LruShard::apply(std::uint64_t entry, std::size_t shard_no, std::vector<PageId>& out) {
  const std::uint64_t index = entry & ((std::uint64_t{1} << 56) - 1);
  const std::uint64_t charge = lru_entry_charge(entry);
  if (entries_.size() <= index) entries_.resize(index + 1);
  Entry& e = entries_[index];
  // Adding first keeps the unsigned total from dipping below zero; an absent page has size 0.
  total_ = total_ + charge - e.size;
  e.size = charge;
  if (e.present) {
    // Splicing moves the node without invalidating e.node.
    order_.splice(order_.end(), order_, e.node);
  } else {
    e.node = order_.insert(order_.end(), index);
    e.present = true;
  }
  // The page just accessed sits at the back and is never removed by its own access.
  while (total_ > capacity_ && order_.size() > 1) {
    const std::uint64_t victim = order_.front();
    order_.pop_front();
    Entry& v = entries_[victim];
    total_ -= v.size;
    v.present = false;
    v.size = 0;
    // Turns the shard's index back into a page id.
    out.push_back(victim * kLruShards + shard_no);
  }
}

Lru::Lru(std::uint64_t cache_capacity) {
  if (cache_capacity < 256) {
    fatal("Please configure the cache capacity to be at least 256 bytes");
  }
  // At 256 each shard gets a capacity of 1; anything less would shift to 0.
  for (auto& s : shards_) s = std::make_unique<LruShard>(cache_capacity >> 8);
}

}  // namespace dravo
