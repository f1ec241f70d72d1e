// Snapshot bodies from arbitrary input: damaged bytes are Corruption, never a crash or an
// over-read; whatever decodes writes back to bytes that decode to the same snapshot.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pagecache/snapshot.hpp"

using namespace dravo;
using namespace dravo::pagecache;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto snapshot = decode_snapshot_body(std::span<const std::uint8_t>(data, size));
  if (!snapshot) {
    if (!snapshot.error().is(Error::Kind::Corruption)) std::abort();
    return 0;
  }
  (void)snapshot->debug();
  auto again = decode_snapshot_body(encode_snapshot_body(*snapshot));
  if (!again || !(*again == *snapshot)) std::abort();
  return 0;
}
