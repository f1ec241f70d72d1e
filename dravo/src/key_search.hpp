// A node's bounds and stored keys packed for searching.
//
// Keys and bounds longer than an IVec holds inline live in buffers of their own, scattered over the
// heap, so a descent that checks a node's bounds and searches its keys misses the cache at nearly
// every step. The packed form keeps both bounds and, for every key, the 8 bytes that follow the
// part all keys but the first share, as one big-endian number, and the rest of each key, all in
// one buffer. A search walks the numbers and reads key bytes only where two numbers tie. Built
// once per installed page version; immutable, so any number of threads may search it at once.
#pragma once

#include <dravo/ivec.hpp>

#include "node.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace dravo {

class KeySearch {
 public:
  explicit KeySearch(const Node& node);
  // Keys only (strictly ascending); no bounds: every full key lies in range.
  explicit KeySearch(const std::vector<IVec>& keys);

  // <0 when the full key lies below the node's lo, >0 when at or above its hi, 0 inside.
  int range_compare(std::span<const std::uint8_t> full_key) const noexcept;

  std::size_t size() const noexcept { return count_; }
  // The number of keys <= probe.
  std::size_t upper_bound(std::span<const std::uint8_t> probe) const noexcept;
  // The first position whose key is >= probe, and whether that key equals probe.
  std::pair<std::size_t, bool> lower_bound(std::span<const std::uint8_t> probe) const noexcept;

 private:
  // Key i as kept: the first key whole, the others past the shared part.
  std::span<const std::uint8_t> tail(std::size_t i) const noexcept {
    return {bytes_.get() + offsets_[i], offsets_[i + 1] - offsets_[i]};
  }
  // <0, 0, >0 as key i compares with probe, for 1 <= i < size() and a probe that starts with the
  // shared part; probe_head is the probe's number.
  int compare_at(std::size_t i, std::span<const std::uint8_t> probe, std::uint64_t probe_head) const noexcept;
  // Where the probe falls against the part keys 1.. share: <0 below all of them, >0 above all of
  // them, 0 when it starts with that part.
  int compare_shared(std::span<const std::uint8_t> probe) const noexcept;

  void pack(const std::vector<IVec>& keys, std::span<const std::uint8_t> lo, std::span<const std::uint8_t> hi);

  std::size_t count_ = 0;
  std::size_t shared_ = 0;  // bytes every key from the second on starts with
  // bytes_ holds lo, hi, the shared part, then the keys.
  std::size_t lo_len_ = 0;
  std::size_t hi_len_ = 0;  // 0: no upper bound
  std::unique_ptr<std::uint64_t[]> heads_;
  std::size_t shared_at_ = 0;
  std::unique_ptr<std::size_t[]> offsets_;  // count_ + 1 entries into bytes_
  std::unique_ptr<std::uint8_t[]> bytes_;
};

}  // namespace dravo
