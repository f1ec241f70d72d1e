// Bytes of the log file "db": segment headers, message headers, message kinds, checksums, the
// end-of-segment Cap and the blob threshold.
//
// A segment slot is segment_size bytes: a 20-byte SegmentHeader, then messages back to back.
// A message is a header (crc32, kind, then varints len, segment_number, pid) and `len` body bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <dravo/error.hpp>
#include <dravo/types.hpp>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace dravo::pagecache {

inline constexpr std::size_t SEG_HEADER_LEN = 20;
inline constexpr std::size_t MAX_MSG_HEADER_LEN = 32;
inline constexpr std::uint64_t kLsnXor = 0x7FFF'FFFF'FFFF'FFFFULL;
inline constexpr std::uint32_t kCrcXor = 0xFFFF'FFFFU;
inline constexpr PageId kCapPid = ~PageId{0};

enum class MessageKind : std::uint8_t {
  Corrupted = 0,
  Canceled = 1,
  Cap = 2,
  BatchManifest = 3,
  Free = 4,
  Counter = 5,
  InlineMeta = 6,
  BlobMeta = 7,
  InlineNode = 8,
  BlobNode = 9,
  InlineLink = 10,
  BlobLink = 11,
};

// The kind of page change a message stands for.
enum class LogKind : std::uint8_t { Replace = 0, Link = 1, Free = 2, Skip = 3, Corrupted = 4 };

// A byte above 11 reads as Corrupted (and is logged at debug).
MessageKind message_kind_from_byte(std::uint8_t byte);
inline std::uint8_t to_byte(MessageKind k) noexcept { return static_cast<std::uint8_t>(k); }
LogKind log_kind_of(MessageKind kind);
const char* message_kind_name(MessageKind kind) noexcept;
const char* log_kind_name(LogKind kind) noexcept;
bool is_blob_kind(MessageKind kind) noexcept;
// The Blob kind that carries the same body as an Inline kind (InlineNode -> BlobNode ...).
MessageKind blob_kind_for(MessageKind inline_kind) noexcept;

std::string segment_number_debug(SegmentNumber n);

// Standard CRC-32 (IEEE 802.3) over pieces fed in order.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t seed = 0) noexcept;

// ---- segment header ----

struct SegmentHeader {
  Lsn lsn = 0;
  Lsn max_stable_lsn = kNoLsn;
  bool ok = false;  // the stored CRC matched; not stored itself

  std::string debug() const;
};

std::array<std::uint8_t, SEG_HEADER_LEN> encode_segment_header(Lsn lsn,
                                                               Lsn max_stable_lsn) noexcept;
// Sets `ok` by the CRC test; never rejects on its own. Fewer than 20 bytes is Corruption.
tl::expected<SegmentHeader, Error> decode_segment_header(std::span<const std::uint8_t> bytes);

// ---- message header ----

struct MessageHeader {
  std::uint32_t crc32 = 0;
  MessageKind kind = MessageKind::Corrupted;
  SegmentNumber segment_number = 0;
  PageId pid = 0;
  std::uint64_t len = 0;

  // Bytes serialize() writes: 4 + 1 + three varints.
  std::size_t serialized_size() const noexcept;
  // Writes the whole header (crc32 as stored in the field) into the front of out; out must hold
  // serialized_size() bytes.
  void serialize(std::span<std::uint8_t> out) const noexcept;

  std::string debug() const;
};

// The header and its length. Fewer than 5 bytes, or a varint cut short, is Corruption.
tl::expected<std::pair<MessageHeader, std::size_t>, Error> decode_message_header(
    std::span<const std::uint8_t> in);

// CRC-32(body, then header bytes 4 .. end) XOR 0xFFFF_FFFF. `header` is the serialized header.
std::uint32_t message_crc(std::span<const std::uint8_t> header,
                          std::span<const std::uint8_t> body) noexcept;

// Fills the header's crc field in place: `message` is the serialized header of `header_len`
// bytes followed directly by its body.
void seal_message_crc(std::span<std::uint8_t> message, std::size_t header_len) noexcept;

// ---- segment placement and closing ----

// A message may start at segment offset o only if 20 <= o <= segment_size - 32.
bool message_may_start_at(std::uint64_t segment_offset, std::uint64_t segment_size) noexcept;

// Closes a filled segment: `tail` is every byte from the end of the last message to the end of
// the segment. 32 bytes or more hold a Cap message (body and rest zero); fewer are all zero.
void write_segment_tail(std::span<std::uint8_t> tail, SegmentNumber segment_number) noexcept;

// ---- blobs ----

// Whether a page body of this size goes to a blob file: size + 32 > segment_size / 4 - 20.
bool over_blob_threshold(std::uint64_t body_size, std::uint64_t segment_size) noexcept;

}  // namespace dravo::pagecache
