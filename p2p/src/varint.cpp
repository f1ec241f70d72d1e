/*
 * Encodes unsigned 64-bit integers as varints, low seven bits first with the high bit meaning more
 * follow, and decodes them with a length limit.
 */
#include "p2p/varint.hpp"

namespace p2p {

void append_varint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

Bytes encode_varint(std::uint64_t value) {
  Bytes out;
  append_varint(out, value);
  return out;
}

VarintStatus decode_varint(ByteView in, VarintRead& out, std::size_t max_bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i >= max_bytes) return VarintStatus::invalid;
    const std::uint8_t b = in[i];
    // Bytes ac 02 give 0x2c + (2 << 7) = 300.
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      // A trailing zero group means the value had a shorter form.
      if (b == 0 && i > 0) return VarintStatus::invalid;
      out = {value, i + 1};
      return VarintStatus::ok;
    }
  }
  // Input that stops at the limit can't be completed: 80 80 with limit 2 is invalid.
  return in.size() >= max_bytes ? VarintStatus::invalid : VarintStatus::incomplete;
}

}  // namespace p2p
