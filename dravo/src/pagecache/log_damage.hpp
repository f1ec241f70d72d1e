// Telling damage to a written log message from the end of what a crash let reach the file.
//
// Buffers are written in parallel, so a process killed mid-write can leave a hole (zeros, or bytes
// of an earlier use of the slot) with later buffers intact behind it, and a buffer cut short at a
// page (or, after a power loss, sector) boundary. Neither leaves a message that differs in one
// byte from a sound one: that is damage. Damage past a 512-byte boundary inside the message is not
// told from a cut write.
#pragma once

#include <cstdint>
#include <dravo/types.hpp>
#include <optional>
#include <span>

namespace dravo::pagecache {

// Whether a sound message of segment number `expected` starts at `offset` of `segment` (the
// segment's bytes from its header on; may be shorter than segment_size): its header decodes,
// its kind is one the log writes, it fits the segment, its checksum holds and it carries the
// segment's number. Blob files are not read.
bool message_intact_at(std::span<const std::uint8_t> segment, std::uint64_t offset,
                       SegmentNumber expected, std::uint64_t segment_size);

// For a message at `offset` that does not read intact: the offset within the segment of the one
// byte whose damage explains it, when changing that byte gives a sound message that a sound
// message of the segment follows, and no write cut short by a crash can leave it so.
// `segment_base` is the segment's offset in "db" (page boundaries are file offsets).
std::optional<std::uint64_t> one_damaged_byte(std::span<const std::uint8_t> segment,
                                              LogOffset segment_base, std::uint64_t offset,
                                              SegmentNumber expected, std::uint64_t segment_size);

// The inline length of the sound message at `offset` (as message_intact_at), if there is one.
std::optional<std::uint64_t> intact_message_len(std::span<const std::uint8_t> segment,
                                                std::uint64_t offset, SegmentNumber expected,
                                                std::uint64_t segment_size);

}  // namespace dravo::pagecache
