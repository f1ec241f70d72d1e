/*
 * Runs the same arbitrary bytes through two decoders and ignores their results, since rejecting
 * them is fine.
 */
#include <cstddef>
#include <cstdint>

#include "p2p/noise.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const p2p::noise::Key32 static_key{};
  (void)p2p::noise::verify_payload(p2p::ByteView(data, size), static_key);
  (void)p2p::PublicKey::decode_protobuf(p2p::ByteView(data, size));
  return 0;
}
