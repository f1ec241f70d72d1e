// Segment headers, message headers, serialized disk pointers and blob files from arbitrary
// input: damaged bytes are Corruption or a failed checksum, never a crash or an over-read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pagecache/blob_io.hpp"
#include "pagecache/disk_pointer.hpp"
#include "pagecache/log_format.hpp"

using namespace dravo;
using namespace dravo::pagecache;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);

  // Only a header whose ok flag is set is compared: its two lsns must then encode to exactly the
  // bytes it was read from.
  if (auto seg = decode_segment_header(in); seg && seg->ok) {
    auto again = encode_segment_header(seg->lsn, seg->max_stable_lsn);
    if (!std::equal(again.begin(), again.end(), in.begin())) std::abort();
  }

  if (auto msg = decode_message_header(in)) {
    auto [header, len] = *msg;
    if (len > size || len > MAX_MSG_HEADER_LEN) std::abort();
    (void)log_kind_of(header.kind);
    (void)header.debug();
    // The abort above ensures len <= size, so size - len cannot wrap. Comparing header.len with
    // what is left, rather than adding it to len, keeps a huge claimed length from overflowing,
    // and subspan stays inside the input.
    if (header.len <= size - len) {
      (void)message_crc(in.first(len), in.subspan(len, static_cast<std::size_t>(header.len)));
    }
    std::vector<std::uint8_t> out(header.serialized_size());
    header.serialize(out);
  }

  ByteReader r(in);
  if (auto p = disk_pointer_deserialize(r)) {
    // The buffer is sized before writing, so serialized_size must agree with what the writer
    // emits. Values are compared, not bytes.
    std::vector<std::uint8_t> out(disk_pointer_serialized_size(*p));
    ByteWriter w(out);
    disk_pointer_serialize(*p, w);
    ByteReader back(out);
    if (!(*disk_pointer_deserialize(back) == *p)) std::abort();
  }

  if (auto blob = decode_blob_file(in, 1)) {
    // Body and header together must account for the whole input, so an accepted blob leaves no
    // trailing bytes unnoticed.
    if (blob->body.size() + kBlobHeaderLen != size) std::abort();
  }
  return 0;
}
