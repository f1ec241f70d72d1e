// Unsigned LEB128 varints as multiformats define them (at most 9 bytes, minimal form).
#pragma once

#include <cstdint>
#include <optional>

#include "p2p/bytes.hpp"

namespace p2p {

struct VarintRead {
  std::uint64_t value;
  std::size_t length;  // bytes consumed
};

void append_varint(Bytes& out, std::uint64_t value);
Bytes encode_varint(std::uint64_t value);

enum class VarintStatus { ok, incomplete, invalid };

// Decodes from the start of `in`. `incomplete` when more bytes could still make it valid;
// `invalid` for more than `max_bytes` bytes or a non-minimal encoding.
VarintStatus decode_varint(ByteView in, VarintRead& out, std::size_t max_bytes = 9);

}  // namespace p2p
