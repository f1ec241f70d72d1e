// Walking the log at start-up: segment headers, the per-slot header scan, the contiguity walk
// over the tail, and the iterator that yields every page message of a list of segments in Lsn
// order until the log ends, tears or passes a bound.
#pragma once

#include <cstdint>
#include <dravo/error.hpp>
#include <dravo/types.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "file_io.hpp"
#include "pagecache/log_format.hpp"

namespace dravo::pagecache {

// Reads the 20-byte header of the segment at `lid`. A bad checksum is not an error: `ok` is
// false and the caller decides.
tl::expected<SegmentHeader, Error> read_segment_header(io::File& file, LogOffset lid);

// The start-up scan of one slot: the slot's header if it is intact and not older than min_lsn.
// A failed read counts as an unusable header.
std::optional<std::pair<LogOffset, SegmentHeader>> scan_segment_header(io::File& file,
                                                                       std::uint64_t segment_size,
                                                                       std::uint64_t slot,
                                                                       Lsn min_lsn);

// For a slot whose header does not hold: the segment Lsn named by a sound message at the first
// message position, if one is there. A segment's header and first message leave in one write,
// inside one 512-byte unit of the file, so no write cut short by a crash leaves that message
// without its header: the header is damaged. A failed read counts as no such message.
std::optional<Lsn> lsn_behind_broken_header(io::File& file, std::uint64_t segment_size,
                                            LogOffset lid);

struct ContiguousTail {
  std::vector<std::pair<Lsn, LogOffset>> segments;  // gap-free, from tail_start_lsn on
  std::optional<Lsn> missing;  // the first Lsn without a segment, if a later one exists
};

// Walks `ordering` (segment Lsn -> offset) from tail_start_lsn, stopping at the first gap.
ContiguousTail contiguous_tail(const std::map<Lsn, LogOffset>& ordering, Lsn tail_start_lsn,
                               std::uint64_t segment_size);

// One page message of the log.
struct LogItem {
  LogKind kind = LogKind::Corrupted;
  PageId pid = 0;
  Lsn lsn = 0;
  DiskPointer pointer;
  std::uint64_t size = 0;  // inline length in the log (for a blob, its pointer message)
};

// The first message a walk could not read intact, and whether it can only be damage: a message
// one byte off a sound one, or a sound message whose blob file does not read, followed in either
// case by a sound message of its segment. A crash leaves neither.
struct LogDamage {
  Lsn lsn = 0;
  LogOffset lid = 0;
  bool certain = false;
};

// A sound message whose blob file is gone: the walk yields nothing for it. Blob files of replaced
// pages are removed by design; one whose page has no later version in the log was lost.
struct DanglingBlobItem {
  LogKind kind = LogKind::Corrupted;
  PageId pid = 0;
  Lsn lsn = 0;
  LogOffset lid = 0;
  Lsn blob_lsn = 0;
};

class LogIter {
 public:
  // `segments` maps each segment's first Lsn to its offset in "db"; they are visited smallest
  // first. `db_folder` holds the blob files. With skip_corrupted a damaged message gives up the
  // rest of its segment only; without it, it ends the walk (a tear).
  LogIter(std::shared_ptr<io::File> file, std::uint64_t segment_size,
          std::filesystem::path db_folder, std::map<Lsn, LogOffset> segments,
          std::optional<Lsn> max_lsn, bool skip_corrupted);

  // The next message, or none once the log has ended, torn or passed max_lsn; callers stop at
  // the first none.
  std::optional<LogItem> next();

  // After the end: the Lsn just past the last intact message (none before any segment loaded).
  std::optional<Lsn> cur_lsn() const noexcept { return cur_lsn_; }
  // Where the walk met a message it could not read intact (with skip_corrupted, the first such).
  const std::optional<LogDamage>& damage() const noexcept { return damage_; }
  // The messages passed over for a missing blob file, in Lsn order.
  const std::vector<DanglingBlobItem>& dangling() const noexcept { return dangling_; }
  // Segments not yet started.
  const std::map<Lsn, LogOffset>& segments() const noexcept { return segments_; }
  std::optional<Lsn> max_lsn() const noexcept { return max_lsn_; }
  // The slot of the segment still held in memory, if any.
  std::optional<LogOffset> segment_base() const noexcept { return segment_base_; }

 private:
  tl::expected<void, Error> read_segment();
  void note_damage(Lsn lsn, LogOffset lid, bool certain);

  std::shared_ptr<io::File> file_;
  std::uint64_t segment_size_;
  std::filesystem::path db_folder_;
  std::map<Lsn, LogOffset> segments_;
  std::optional<Lsn> max_lsn_;
  bool skip_corrupted_;
  std::optional<Lsn> cur_lsn_;
  std::vector<std::uint8_t> segment_buffer_;
  std::optional<LogOffset> segment_base_;  // set while a segment is loaded
  std::optional<LogDamage> damage_;
  std::vector<DanglingBlobItem> dangling_;
};

}  // namespace dravo::pagecache
