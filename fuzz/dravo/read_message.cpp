// Log messages read back from an arbitrary segment image: every message is classified or is an
// error, never a crash or a read past the held bytes. The walk follows inline lengths the way the
// log iterator does.
#include "pagecache/read_message.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "pagecache/parallel_io_unix.hpp"

using namespace dravo;
using namespace dravo::pagecache;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const SegmentNumber expected = data[0] % 4;
  std::uint64_t segment_size = 256;
  while (segment_size < size - 1 && segment_size < (1u << 16)) segment_size <<= 1;
  std::vector<std::uint8_t> segment(segment_size);
  for (std::size_t i = 1; i < size && i - 1 < segment_size; ++i) segment[i - 1] = data[i];
  // The image sits in the slot `expected` of the file, so offsets and segment numbers line up.
  const LogOffset base = expected * segment_size;
  SegmentBufferReader reader(segment, base);
  LogOffset at = base + 20;
  for (int steps = 0; steps < 256 && at + 32 <= base + segment_size; ++steps) {
    auto read = read_message(reader, at, expected, segment_size, "/nonexistent-dravo-fuzz-folder");
    if (!read) break;
    std::uint32_t len = 0;
    if (auto* r = std::get_if<ReadInline>(&*read))
      len = r->inline_len;
    else if (auto* c = std::get_if<ReadCanceled>(&*read))
      len = c->inline_len;
    else if (auto* d = std::get_if<ReadDanglingBlob>(&*read))
      len = d->inline_len;
    else if (auto* m = std::get_if<ReadBatchManifest>(&*read))
      len = m->inline_len;
    if (len == 0) break;
    at += len;
  }
  return 0;
}
