// A node's bounds and stored keys packed for searching.
//
// Keys and bounds longer than an IVec holds inline live in buffers of their own, scattered over the
// heap, so a descent that checks a node's bounds and searches its keys misses the cache at nearly
// every step. The packed form keeps both bounds and, for every key, the 8 bytes that follow the
// part all keys but the first share, as one big-endian number, and the rest of each key, all in
// one allocation. A search walks the numbers and reads key bytes only where two numbers tie.
// Built once per installed page version; immutable, so any number of threads may search it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "node.hpp"

namespace dravo {

class KeySearch {
 public:
  explicit KeySearch(const Node& node);

  std::size_t size() const noexcept { return count_; }
  // <0 when the full key lies below the node's lo, >0 when at or above its hi, 0 inside.
  int range_compare(std::span<const std::uint8_t> full_key) const noexcept;
  // The number of stored keys <= probe.
  std::size_t upper_bound(std::span<const std::uint8_t> probe) const noexcept;

 private:
  // Key i as kept: the first key whole, the others past the shared part.
  std::span<const std::uint8_t> tail(std::size_t i) const noexcept {
    return {bytes_ + offsets_[i], offsets_[i + 1] - offsets_[i]};
  }
  // <0, 0, >0 as key i compares with probe, for 1 <= i < size() and a probe that starts with the
  // shared part; probe_head is the probe's number.
  int compare_at(std::size_t i, std::span<const std::uint8_t> probe,
                 std::uint64_t probe_head) const noexcept;
  // Where the probe falls against the part keys 1.. share: <0 below all of them, >0 above all of
  // them, 0 when it starts with that part.
  int compare_shared(std::span<const std::uint8_t> probe) const noexcept;

  std::size_t count_ = 0;
  std::size_t shared_ = 0;  // bytes every key from the second on starts with
  std::size_t lo_len_ = 0;
  std::size_t hi_len_ = 0;  // 0: no upper bound
  // One block: heads_ (a number per key), offsets_ (count_ + 1 entries into bytes_), then bytes_:
  // lo, hi, the shared part and the keys.
  std::unique_ptr<std::uint64_t[]> block_;
  const std::uint64_t* heads_ = nullptr;
  const std::uint64_t* offsets_ = nullptr;
  const std::uint8_t* bytes_ = nullptr;
  std::size_t shared_at_ = 0;
};

}  // namespace dravo
