/*
 * Writes and parses the fixed 12-byte Yamux frame header, with its multi-byte fields in big-endian
 * order.
 */
#include "p2p/yamux.hpp"

namespace p2p::yamux {
namespace {

std::uint32_t be32(const std::uint8_t* p) {
  // Widening comes before the shift because a byte promotes to signed int, where 0x80 << 24 does
  // not fit.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
}  // namespace

void encode_header(const Header& h, std::uint8_t out[kHeaderSize]) {
  out[0] = h.version;
  out[1] = static_cast<std::uint8_t>(h.type);
  out[2] = static_cast<std::uint8_t>(h.flags >> 8);
  out[3] = static_cast<std::uint8_t>(h.flags);
  put32(out + 4, h.stream_id);
  put32(out + 8, h.length);
}

Result<Header> decode_header(ByteView in) {
  // The error code matters to Session::read_loop, which sends a GoAway for protocol_violation but
  // not for invalid_data.
  if (in.size() < kHeaderSize) return fail(Errc::invalid_data, "short yamux header");
  if (in[0] != 0) return fail(Errc::protocol_violation, "unsupported yamux version");
  // This range check keeps the cast below within the four frame types, 0 to 3.
  if (in[1] > 3) return fail(Errc::protocol_violation, "unknown yamux frame type");
  Header h;
  h.version = in[0];
  h.type = static_cast<Type>(in[1]);
  h.flags = static_cast<std::uint16_t>(in[2] << 8 | in[3]);
  h.stream_id = be32(in.data() + 4);
  h.length = be32(in.data() + 8);
  return h;
}

}  // namespace p2p::yamux
