/*
 * Parses arbitrary text as a multiaddr and as a peer id; whatever parses must survive printing and
 * reparsing. Parsed values are compared, so the printed text may differ from the input.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/multiaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ma = p2p::Multiaddr::parse(text)) {
    auto again = p2p::Multiaddr::parse(ma->to_string());
    if (!again || !(*again == *ma)) __builtin_trap();
  }
  if (auto id = p2p::PeerId::parse(text)) {
    if (p2p::PeerId::parse(id->to_base58()).value() != *id) __builtin_trap();
  }
  (void)p2p::PeerId::from_bytes(p2p::ByteView(data, size));
  return 0;
}
