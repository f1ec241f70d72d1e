// Identifiers that name positions in the log and pages of the cache.
#pragma once

#include <cstdint>
#include <string>

namespace dravo {

// Byte position in the whole, ever-growing history of the log; -1 stands for none.
using Lsn = std::int64_t;
// Byte position in the file "db" (called "lid" in log texts).
using LogOffset = std::uint64_t;
// Lsn / segment_size of the segment a message belongs to.
using SegmentNumber = std::uint64_t;
using PageId = std::uint64_t;

inline constexpr Lsn kNoLsn = -1;
inline constexpr PageId META_PID = 0;
inline constexpr PageId COUNTER_PID = 1;
inline constexpr PageId BATCH_MANIFEST_PID = ~std::uint64_t{0} - 666;  // 2^64 - 667

// Where one page fragment lies: the whole message in "db" at `offset` (Inline), or a message at
// `offset` that only names the blob file `blob_lsn` holding the body (Blob).
struct DiskPointer {
  enum class Form : std::uint8_t { Inline = 0, Blob = 1 };

  Form form = Form::Inline;
  LogOffset offset = 0;
  Lsn blob_lsn = 0;  // meaningful for Blob only

  static constexpr DiskPointer inline_at(LogOffset off) { return {Form::Inline, off, 0}; }
  static constexpr DiskPointer blob(LogOffset off, Lsn lsn) { return {Form::Blob, off, lsn}; }

  constexpr bool is_inline() const { return form == Form::Inline; }
  constexpr bool is_blob() const { return form == Form::Blob; }

  friend constexpr bool operator==(const DiskPointer& a, const DiskPointer& b) {
    return a.form == b.form && a.offset == b.offset &&
           (a.form == Form::Inline || a.blob_lsn == b.blob_lsn);
  }

  // "Inline(4096)" or "Blob(4096, 7)"; the display text is the same.
  std::string debug() const;
};

}  // namespace dravo
