/*
 * Converts between a message body and the bytes of its blob file. The encoder and the decoder must
 * agree on the layout and on what the checksum covers.
 */
#include "pagecache/blob_io.hpp"

#include <cstring>
#include <string>

#include "serialization.hpp"

namespace dravo::pagecache {

std::size_t blob_file_size(std::size_t body_size) noexcept { return kBlobHeaderLen + body_size; }

void encode_blob_file(MessageKind kind, std::span<const std::uint8_t> body,
                      std::span<std::uint8_t> out) noexcept {
  ByteWriter w(out);
  std::uint8_t k = to_byte(kind);
  // Seeding the body's CRC with that of the kind byte gives one running checksum, which the
  // decoder recomputes in a single pass from byte 4. A 10-byte body makes a 15-byte file whose CRC
  // covers the last 11.
  std::uint32_t crc = crc32(body, crc32(std::span<const std::uint8_t>(&k, 1)));
  w.u32_le(crc);
  w.u8(k);
  w.bytes(body);
}

std::vector<std::uint8_t> encode_blob_file(MessageKind kind, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out(blob_file_size(body.size()));
  encode_blob_file(kind, body, out);
  return out;
}

tl::expected<BlobFileView, Error> decode_blob_file(std::span<const std::uint8_t> bytes, Lsn lsn) {
  auto bad = [&] { return tl::make_unexpected(Error::corruption(DiskPointer::blob(0, lsn))); };
  if (bytes.size() < kBlobHeaderLen) return bad();
  std::uint32_t stored = get_u32_le(bytes.data());
  if (crc32(bytes.subspan(4)) != stored) return bad();
  // The view borrows from the input, so those bytes must outlive it.
  return BlobFileView{bytes[4], bytes.subspan(kBlobHeaderLen)};
}

}  // namespace dravo::pagecache
