/*
 * Decodes a header from arbitrary bytes; when accepted, encoding it must reproduce the leading
 * kHeaderSize input bytes exactly.
 */
#include <cstddef>
#include <cstdint>

#include "p2p/yamux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto h = p2p::yamux::decode_header(p2p::ByteView(data, size));
  if (h) {
    std::uint8_t raw[p2p::yamux::kHeaderSize];
    p2p::yamux::encode_header(*h, raw);
    for (std::size_t i = 0; i < sizeof raw; ++i)
      if (raw[i] != data[i]) __builtin_trap();
  }
  return 0;
}
