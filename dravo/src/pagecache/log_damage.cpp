#include "pagecache/log_damage.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "pagecache/log_format.hpp"

namespace dravo::pagecache {

namespace {

// A killed writer stops at a page boundary of the file, and after a power loss a device keeps or
// loses whole sectors: bytes past a boundary of this unit inside a message may never have been
// written. 512 divides both.
constexpr LogOffset kWriteUnit = 512;

struct Frame {
  MessageHeader header;
  std::size_t header_len = 0;
  std::uint64_t end = 0;  // offset just past the body
};

// The header at `offset` read as the writer lays it out, if it fits the segment and carries the
// expected segment number; the checksum is not tested.
std::optional<Frame> frame_of(std::span<const std::uint8_t> window, std::uint64_t offset,
                              std::size_t available, SegmentNumber expected,
                              std::uint64_t segment_size) {
  auto decoded = decode_message_header(window);
  if (!decoded) return std::nullopt;
  const auto& [h, hl] = *decoded;
  if (h.segment_number != expected || h.kind == MessageKind::Corrupted) return std::nullopt;
  if (h.len > segment_size - offset - hl) return std::nullopt;
  const std::uint64_t end = offset + hl + h.len;
  if (end > available) return std::nullopt;
  return Frame{h, hl, end};
}

std::span<const std::uint8_t> window_at(std::span<const std::uint8_t> segment,
                                        std::uint64_t offset) {
  return segment.subspan(
      static_cast<std::size_t>(offset),
      std::min<std::size_t>(MAX_MSG_HEADER_LEN, segment.size() - static_cast<std::size_t>(offset)));
}

bool may_start(std::span<const std::uint8_t> segment, std::uint64_t offset,
               std::uint64_t segment_size) {
  return message_may_start_at(offset, segment_size) && offset < segment.size();
}

// The reflected CRC-32 table, and for each top byte the entry that carries it (the top bytes of
// the table are all different, which makes one step of the register invertible).
struct CrcTables {
  std::array<std::uint32_t, 256> table{};
  std::array<std::uint8_t, 256> by_top{};
  CrcTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB8'8320U ^ (c >> 1) : c >> 1;
      table[i] = c;
      by_top[c >> 24] = static_cast<std::uint8_t>(i);
    }
  }
};

const CrcTables& crc_tables() {
  static const CrcTables t;
  return t;
}

// For checked bytes of length n whose checksum differs from the stored one by `diff`: the index
// of the one byte whose change explains the difference, if one does. Two inputs of one length
// differ in checksum by the register-only CRC of their XOR, and for a single byte v at index i
// that is the table entry of v carried through n - 1 - i zero bytes; undoing those steps one by
// one finds it.
std::optional<std::size_t> single_byte_syndrome(std::uint32_t diff, std::size_t n) {
  const CrcTables& t = crc_tables();
  std::uint32_t r = diff;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t idx = t.by_top[r >> 24];
    if (t.table[idx] == r) return n - 1 - k;
    r = ((r ^ t.table[idx]) << 8) | idx;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> intact_message_len(std::span<const std::uint8_t> segment,
                                                std::uint64_t offset, SegmentNumber expected,
                                                std::uint64_t segment_size) {
  if (!may_start(segment, offset, segment_size)) return std::nullopt;
  auto frame = frame_of(window_at(segment, offset), offset, segment.size(), expected, segment_size);
  if (!frame) return std::nullopt;
  const auto at = static_cast<std::size_t>(offset);
  auto body = segment.subspan(at + frame->header_len, static_cast<std::size_t>(frame->header.len));
  if (message_crc(segment.subspan(at, frame->header_len), body) != frame->header.crc32)
    return std::nullopt;
  return frame->end - offset;
}

bool message_intact_at(std::span<const std::uint8_t> segment, std::uint64_t offset,
                       SegmentNumber expected, std::uint64_t segment_size) {
  return intact_message_len(segment, offset, expected, segment_size).has_value();
}

std::optional<std::uint64_t> one_damaged_byte(std::span<const std::uint8_t> segment,
                                              LogOffset segment_base, std::uint64_t offset,
                                              SegmentNumber expected, std::uint64_t segment_size) {
  if (!may_start(segment, offset, segment_size)) return std::nullopt;
  // A byte past a write-unit boundary inside the message may be one a killed write never reached.
  auto before_any_cut = [&](std::uint64_t at) {
    return (segment_base + offset) / kWriteUnit == (segment_base + at) / kWriteUnit;
  };
  auto followed = [&](std::uint64_t end) {
    return message_intact_at(segment, end, expected, segment_size);
  };
  const auto at = static_cast<std::size_t>(offset);
  const auto window = window_at(segment, offset);

  // The header frames the message: the damage is in the body, the checksum field or a header
  // byte that keeps the frame (kind, page id).
  if (auto frame = frame_of(window, offset, segment.size(), expected, segment_size);
      frame && followed(frame->end)) {
    const std::size_t hl = frame->header_len;
    const auto body_len = static_cast<std::size_t>(frame->header.len);
    const std::uint32_t diff =
        message_crc(segment.subspan(at, hl), segment.subspan(at + hl, body_len)) ^
        frame->header.crc32;
    std::optional<std::uint64_t> damaged;
    int differing = 0;
    for (int b = 0; b < 4; ++b) {
      if (((diff >> (8 * b)) & 0xFF) != 0) {
        ++differing;
        damaged = offset + static_cast<std::uint64_t>(b);
      }
    }
    if (differing != 1) {
      damaged.reset();
      // Checked bytes: the body, then the header from its kind byte on.
      if (auto i = single_byte_syndrome(diff, body_len + hl - 4)) {
        damaged = *i < body_len ? offset + hl + *i : offset + 4 + (*i - body_len);
      }
    }
    if (diff == 0) return std::nullopt;  // sound: whatever failed, it was not these bytes
    if (damaged) return before_any_cut(*damaged) ? damaged : std::nullopt;
  }

  // A header byte that breaks the frame (length, segment number, a page id whose width changed):
  // try each one-byte change of the header for a sound message.
  std::array<std::uint8_t, MAX_MSG_HEADER_LEN> variant{};
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t> body_crcs;
  std::map<std::uint64_t, bool> sound_after;
  for (std::size_t i = 4; i < window.size(); ++i) {
    for (unsigned v = 1; v < 256; ++v) {
      std::copy(window.begin(), window.end(), variant.begin());
      variant[i] ^= static_cast<std::uint8_t>(v);
      const auto w = std::span<const std::uint8_t>(variant.data(), window.size());
      auto frame = frame_of(w, offset, segment.size(), expected, segment_size);
      if (!frame || i >= frame->header_len) continue;
      auto [it, fresh] = sound_after.try_emplace(frame->end, false);
      if (fresh) it->second = followed(frame->end);
      if (!it->second) continue;
      const std::uint64_t body_at = offset + frame->header_len;
      auto [c, missing] = body_crcs.try_emplace({body_at, frame->header.len}, 0);
      if (missing) {
        c->second = crc32(segment.subspan(static_cast<std::size_t>(body_at),
                                          static_cast<std::size_t>(frame->header.len)));
      }
      const std::uint32_t crc = crc32(w.subspan(4, frame->header_len - 4), c->second) ^ kCrcXor;
      if (crc == frame->header.crc32)
        return before_any_cut(offset + i) ? std::optional(offset + i) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace dravo::pagecache
