/*
 * Parses arbitrary bytes as a DNS packet; accepted answers must keep name and ptr within 255
 * bytes.
 */
#include <cstddef>
#include <cstdint>

#include "p2p/dns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = p2p::dns::parse(p2p::ByteView(data, size));
  if (m) {
    for (const auto& r : m->answers)
      if (r.name.size() > 255 || r.ptr.size() > 255) __builtin_trap();
  }
  return 0;
}
