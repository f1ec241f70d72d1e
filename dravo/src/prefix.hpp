// Keys inside a node are stored without the node's prefix (the first prefix_len bytes of its lo).
#pragma once

#include <compare>
#include <cstddef>
#include <dravo/ivec.hpp>
#include <span>

namespace dravo {

// prefix followed by suffix, as one IVec.
IVec prefix_concat(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> suffix);

// prefix followed by stored, with the first `skip` bytes dropped; a skip beyond the combined
// length gives the empty string. Skip 0 gives a stored key's full key; skip = a new prefix length
// re-encodes it for a node whose prefix changed.
IVec rebuild_key_from_prefix(std::span<const std::uint8_t> prefix,
                             std::span<const std::uint8_t> stored, std::size_t skip);

// The order of prefix followed by stored against key, without building the former.
std::strong_ordering compare_with_prefix(std::span<const std::uint8_t> prefix,
                                         std::span<const std::uint8_t> stored,
                                         std::span<const std::uint8_t> key) noexcept;

// How many leading bytes a and b share: the longest prefix a node over [a, b) can store its keys
// under.
std::size_t common_head(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace dravo
