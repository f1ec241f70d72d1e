/*
 * Writes and reads disk pointers in a tagged form. The size function must count exactly what the
 * serializer emits: tag, varint offset and, for blobs, 8 more bytes.
 */
#include "pagecache/disk_pointer.hpp"

namespace dravo::pagecache {

std::size_t disk_pointer_serialized_size(const DiskPointer& p) noexcept {
  return 1 + varint_size(p.offset) + (p.is_blob() ? 8 : 0);
}

void disk_pointer_serialize(const DiskPointer& p, ByteWriter& out) noexcept {
  out.u8(p.is_blob() ? 1 : 0);
  out.varint(p.offset);
  if (p.is_blob()) out.i64_le(p.blob_lsn);
}

tl::expected<DiskPointer, Error> disk_pointer_deserialize(ByteReader& in) {
  auto tag = in.u8();
  if (!tag) return tl::make_unexpected(tag.error());
  // Checked before anything else is read, because the tag decides whether an lsn follows the
  // offset.
  if (*tag > 1) return corruption();
  auto offset = in.varint();
  if (!offset) return tl::make_unexpected(offset.error());
  if (*tag == 0) return DiskPointer::inline_at(*offset);
  auto lsn = in.i64_le();
  if (!lsn) return tl::make_unexpected(lsn.error());
  return DiskPointer::blob(*offset, *lsn);
}

}  // namespace dravo::pagecache
