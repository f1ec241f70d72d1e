// Serialized DiskPointer (inside snapshot files): tag 0 + varint offset for Inline; tag 1 +
// varint offset + 8-byte little-endian blob Lsn for Blob.
#pragma once

#include <dravo/error.hpp>
#include <dravo/types.hpp>
#include <tl/expected.hpp>

#include "serialization.hpp"

namespace dravo::pagecache {

std::size_t disk_pointer_serialized_size(const DiskPointer& p) noexcept;
void disk_pointer_serialize(const DiskPointer& p, ByteWriter& out) noexcept;
// A tag other than 0 or 1, or bytes cut short, is Corruption with no location.
tl::expected<DiskPointer, Error> disk_pointer_deserialize(ByteReader& in);

}  // namespace dravo::pagecache
