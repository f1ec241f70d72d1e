/*
 * Turns segment headers, message headers and their checksums into log bytes and back, and sorts
 * message kinds. A writer fills a MessageHeader, serializes it in front of the body and seals it
 * last, because the checksum covers the header bytes behind its own field. Decoding only parses: a
 * wrong segment checksum shows up in `ok`, and a message checksum is left for the caller to
 * compare with message_crc. write_segment_tail goes through the whole writing path for a Cap.
 */
#include "pagecache/log_format.hpp"

#include <fmt/format.h>
#include <libdeflate.h>

#include <cstring>

#include "fatal.hpp"
#include "logging/log.hpp"
#include "serialization.hpp"

namespace dravo::pagecache {

MessageKind message_kind_from_byte(std::uint8_t byte) {
  // The bound is the last enumerator, BlobLink; a kind added behind it reads as Corrupted until
  // the bound moves too.
  if (byte > 11) {
    LOG_DEBUG("dravo::pagecache", "encountered unexpected message kind byte {}", byte);
    return MessageKind::Corrupted;
  }
  return static_cast<MessageKind>(byte);
}

LogKind log_kind_of(MessageKind kind) {
  switch (kind) {
    case MessageKind::Canceled:
    case MessageKind::Cap:
    case MessageKind::BatchManifest:
      return LogKind::Skip;
    case MessageKind::Free:
      return LogKind::Free;
    case MessageKind::Counter:
    case MessageKind::InlineMeta:
    case MessageKind::BlobMeta:
    case MessageKind::InlineNode:
    case MessageKind::BlobNode:
      return LogKind::Replace;
    case MessageKind::InlineLink:
    case MessageKind::BlobLink:
      return LogKind::Link;
    case MessageKind::Corrupted:
      break;
  }
  LOG_DEBUG("dravo::pagecache", "encountered unexpected message kind byte {}",
            message_kind_name(kind));
  return LogKind::Corrupted;
}

const char* message_kind_name(MessageKind kind) noexcept {
  switch (kind) {
    case MessageKind::Corrupted:
      return "Corrupted";
    case MessageKind::Canceled:
      return "Canceled";
    case MessageKind::Cap:
      return "Cap";
    case MessageKind::BatchManifest:
      return "BatchManifest";
    case MessageKind::Free:
      return "Free";
    case MessageKind::Counter:
      return "Counter";
    case MessageKind::InlineMeta:
      return "InlineMeta";
    case MessageKind::BlobMeta:
      return "BlobMeta";
    case MessageKind::InlineNode:
      return "InlineNode";
    case MessageKind::BlobNode:
      return "BlobNode";
    case MessageKind::InlineLink:
      return "InlineLink";
    case MessageKind::BlobLink:
      return "BlobLink";
  }
  return "Corrupted";
}

const char* log_kind_name(LogKind kind) noexcept {
  switch (kind) {
    case LogKind::Replace:
      return "Replace";
    case LogKind::Link:
      return "Link";
    case LogKind::Free:
      return "Free";
    case LogKind::Skip:
      return "Skip";
    case LogKind::Corrupted:
      return "Corrupted";
  }
  return "Corrupted";
}

bool is_blob_kind(MessageKind kind) noexcept {
  return kind == MessageKind::BlobMeta || kind == MessageKind::BlobNode ||
         kind == MessageKind::BlobLink;
}

MessageKind blob_kind_for(MessageKind inline_kind) noexcept {
  switch (inline_kind) {
    case MessageKind::InlineMeta:
      return MessageKind::BlobMeta;
    case MessageKind::InlineNode:
      return MessageKind::BlobNode;
    case MessageKind::InlineLink:
      return MessageKind::BlobLink;
    // Kinds without a blob form come back unchanged, and so do blob kinds: BlobNode stays
    // BlobNode.
    default:
      return inline_kind;
  }
}

std::string segment_number_debug(SegmentNumber n) { return fmt::format("SegmentNumber({})", n); }

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t seed) noexcept {
  // libdeflate answers 0 for a null buffer whatever the seed; an empty span may carry one.
  if (bytes.empty()) return seed;
  // The seed is the CRC of the bytes before these, so crc32(b, crc32(a)) equals the CRC of a
  // followed by b.
  return libdeflate_crc32(seed, bytes.data(), bytes.size());
}

std::string SegmentHeader::debug() const {
  return fmt::format("SegmentHeader {{ lsn: {}, max_stable_lsn: {}, ok: {} }}", lsn, max_stable_lsn,
                     ok);
}

std::array<std::uint8_t, SEG_HEADER_LEN> encode_segment_header(Lsn lsn,
                                                               Lsn max_stable_lsn) noexcept {
  std::array<std::uint8_t, SEG_HEADER_LEN> out{};
  put_u64_le(out.data() + 4, static_cast<std::uint64_t>(lsn) ^ kLsnXor);
  put_u64_le(out.data() + 12, static_cast<std::uint64_t>(max_stable_lsn) ^ kLsnXor);
  // Both Lsns must be in place by now: the CRC covers their stored, XORed form in bytes 4 to 19.
  std::uint32_t crc = crc32(std::span<const std::uint8_t>(out).subspan(4)) ^ kCrcXor;
  put_u32_le(out.data(), crc);
  return out;
}

tl::expected<SegmentHeader, Error> decode_segment_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < SEG_HEADER_LEN) return corruption();
  SegmentHeader h;
  std::uint32_t stored = get_u32_le(bytes.data());
  h.lsn = static_cast<Lsn>(get_u64_le(bytes.data() + 4) ^ kLsnXor);
  h.max_stable_lsn = static_cast<Lsn>(get_u64_le(bytes.data() + 12) ^ kLsnXor);
  // Exactly 16 bytes are checked, so `bytes` may run on past the header. The Lsns are filled in
  // even when the test fails; they mean nothing until the caller has looked at `ok`.
  h.ok = (crc32(bytes.subspan(4, 16)) ^ kCrcXor) == stored;
  return h;
}

std::size_t MessageHeader::serialized_size() const noexcept {
  return 5 + varint_size(len) + varint_size(segment_number) + varint_size(pid);
}

void MessageHeader::serialize(std::span<std::uint8_t> out) const noexcept {
  ByteWriter w(out);
  w.u32_le(crc32);
  w.u8(to_byte(kind));
  w.varint(len);
  // The varints carry no tags, so this order has to match the reads in decode_message_header.
  w.varint(segment_number);
  w.varint(pid);
}

std::string MessageHeader::debug() const {
  return fmt::format(
      "MessageHeader {{ crc32: {}, kind: {}, segment_number: {}, pid: {}, len: {} }}", crc32,
      message_kind_name(kind), segment_number_debug(segment_number), pid, len);
}

tl::expected<std::pair<MessageHeader, std::size_t>, Error> decode_message_header(
    std::span<const std::uint8_t> in) {
  // Five bytes cover the checksum and the kind, which is why the two reads below are dereferenced
  // without a test.
  if (in.size() < 5) return corruption();
  ByteReader r(in);
  MessageHeader h;
  h.crc32 = *r.u32_le();
  h.kind = message_kind_from_byte(*r.u8());
  auto len = r.varint();
  if (!len) return tl::make_unexpected(len.error());
  auto seg = r.varint();
  if (!seg) return tl::make_unexpected(seg.error());
  auto pid = r.varint();
  if (!pid) return tl::make_unexpected(pid.error());
  h.len = *len;
  h.segment_number = *seg;
  h.pid = *pid;
  // The length is what the reader consumed, so a window longer than the header is fine: 32 bytes
  // in with 24 left over means a header of 8.
  return std::pair<MessageHeader, std::size_t>{h, in.size() - r.remaining()};
}

std::uint32_t message_crc(std::span<const std::uint8_t> header,
                          std::span<const std::uint8_t> body) noexcept {
  // Body first, so that one body CRC can be reused under many candidate headers, as
  // one_damaged_byte does. The header's first 4 bytes are left out because they hold the result.
  std::uint32_t crc = crc32(body);
  if (header.size() > 4) crc = crc32(header.subspan(4), crc);
  return crc ^ kCrcXor;
}

void seal_message_crc(std::span<std::uint8_t> message, std::size_t header_len) noexcept {
  DRAVO_ASSERT(message.size() >= header_len && header_len >= 5);
  auto header = message.first(header_len);
  // Everything behind the header counts as body, so `message` has to end exactly where the body
  // does.
  auto body = message.subspan(header_len);
  put_u32_le(message.data(), message_crc(header, body));
}

bool message_may_start_at(std::uint64_t segment_offset, std::uint64_t segment_size) noexcept {
  // The size test comes before the subtraction, which would wrap for a segment under 32 bytes.
  // With 512-byte segments, offsets 20 to 480 pass.
  return segment_offset >= SEG_HEADER_LEN && segment_size >= MAX_MSG_HEADER_LEN &&
         segment_offset <= segment_size - MAX_MSG_HEADER_LEN;
}

void write_segment_tail(std::span<std::uint8_t> tail, SegmentNumber segment_number) noexcept {
  if (!tail.empty()) std::memset(tail.data(), 0, tail.size());
  // A tail this short begins past the last offset message_may_start_at accepts, so no reader looks
  // for a message there.
  if (tail.size() < MAX_MSG_HEADER_LEN) return;
  MessageHeader cap;
  cap.kind = MessageKind::Cap;
  // Reserves the largest header, whatever the real one takes: a tail of 100 bytes gives len 68.
  // With a shorter header the Cap ends before the tail does, and the bytes left over stay zero.
  cap.len = tail.size() - MAX_MSG_HEADER_LEN;
  cap.segment_number = segment_number;
  cap.pid = kCapPid;
  std::size_t header_len = cap.serialized_size();
  cap.serialize(tail);
  seal_message_crc(tail.first(header_len + static_cast<std::size_t>(cap.len)), header_len);
}

// With 512-byte segments the right side is 128 - 20 = 108: a body of 76 bytes stays inline, one of
// 77 goes to a blob.
bool over_blob_threshold(std::uint64_t body_size, std::uint64_t segment_size) noexcept {
  // Unsigned as stored: with segment_size >= 256 the right side never wraps.
  return body_size + MAX_MSG_HEADER_LEN > segment_size / 4 - SEG_HEADER_LEN;
}

}  // namespace dravo::pagecache
