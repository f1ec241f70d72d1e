/*
 * Joins, re-cuts and compares keys that are split into a node prefix and a stored rest. Working on
 * the two pieces lets a comparison run without building the joined key.
 */
#include "prefix.hpp"

#include <algorithm>

namespace dravo {

IVec prefix_concat(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> suffix) {
  return IVec::concat(prefix, suffix);
}

IVec rebuild_key_from_prefix(std::span<const std::uint8_t> prefix,
                             std::span<const std::uint8_t> stored, std::size_t skip) {
  // Keeps both subspan offsets below in range. With a 3-byte prefix and 4 stored bytes, skip 5
  // drops 2 stored bytes and skip 7 gives the empty key.
  if (skip >= prefix.size() + stored.size()) return IVec();
  if (skip >= prefix.size()) return IVec(stored.subspan(skip - prefix.size()));
  return IVec::concat(prefix.subspan(skip), stored);
}

std::strong_ordering compare_with_prefix(std::span<const std::uint8_t> prefix,
                                         std::span<const std::uint8_t> stored,
                                         std::span<const std::uint8_t> key) noexcept {
  // A key shorter than the prefix is cut at its own end, so first and subspan stay in range.
  const std::size_t head = std::min(prefix.size(), key.size());
  if (const auto order = IVec::compare_bytes(prefix, key.first(head)); order != 0) return order;
  return IVec::compare_bytes(stored, key.subspan(head));
}

std::size_t common_head(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace dravo
