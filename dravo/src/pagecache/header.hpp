// The header word of one IO buffer: bytes claimed, writers still filling their room, and the
// sealed and maxed flags, changed only by compare-and-swap.
//
// The word lives in memory only. Its offset field is 25 bits wide so that a buffer of the largest
// segment size (16 MiB) can be filled to its very last byte without spilling into the writer
// count; nothing on disk depends on the layout.
#pragma once

#include <cstdint>

namespace dravo::pagecache::header {

inline constexpr unsigned kOffsetBits = 25;
inline constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;
inline constexpr std::uint64_t kWriterUnit = std::uint64_t{1} << kOffsetBits;
inline constexpr std::uint64_t kMaxWriters = 127;
inline constexpr std::uint64_t kSealedBit = std::uint64_t{1} << (kOffsetBits + 7);
inline constexpr std::uint64_t kMaxedBit = kSealedBit << 1;

constexpr std::uint64_t offset(std::uint64_t h) { return h & kOffsetMask; }
constexpr std::uint64_t n_writers(std::uint64_t h) { return (h >> kOffsetBits) & kMaxWriters; }
constexpr bool is_sealed(std::uint64_t h) { return (h & kSealedBit) != 0; }
constexpr bool is_maxed(std::uint64_t h) { return (h & kMaxedBit) != 0; }

// Claims `len` more bytes for one more writer.
constexpr std::uint64_t claim(std::uint64_t h, std::uint64_t len) { return h + len + kWriterUnit; }
constexpr std::uint64_t release_writer(std::uint64_t h) { return h - kWriterUnit; }
constexpr std::uint64_t seal(std::uint64_t h, bool maxed) {
  return h | kSealedBit | (maxed ? kMaxedBit : 0);
}

// The word of a sealed buffer whose last writer is leaving.
constexpr bool is_last_writer_of_sealed(std::uint64_t h) {
  return is_sealed(h) && n_writers(h) == 1;
}

}  // namespace dravo::pagecache::header
