/*
 * Decodes messages back to back from one buffer until decode returns something other than ok.
 */
#include <cstddef>
#include <cstdint>

#include "p2p/multistream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  p2p::ByteView in(data, size);
  p2p::mss::Decoded d;
  while (p2p::mss::decode(in, d) == p2p::mss::DecodeStatus::ok) {
    // Zero would loop forever; too much would break subspan.
    if (d.consumed == 0 || d.consumed > in.size()) __builtin_trap();
    in = in.subspan(d.consumed);
  }
  return 0;
}
