// Snapshots: for every page id, where the page's current fragments lie in the log, up to a
// stable Lsn. Start-up reads the newest snapshot file, advances it over the log behind it, and
// writes the advanced one; a clean close writes one too (close_snapshot.hpp). Nothing writes
// snapshots while the database runs.
//
// File "snap." + stable Lsn as 16 upper-case hex digits: the body, its length (u64), and the
// plain CRC-32 of the body (u32). Body: i64 stable Lsn (0 none, v >= 0 stored as v + 1), varint
// active segment (0 none, else offset + 1), then one PageState per page id from 0.
#pragma once

#include <cstdint>
#include <dravo/config.hpp>
#include <dravo/error.hpp>
#include <dravo/types.hpp>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "file_io.hpp"
#include "pagecache/iterator.hpp"

namespace dravo::pagecache {

// One logged fragment of a page: its Lsn, where it lies, and its inline length in the log.
struct SnapshotFragment {
  Lsn lsn = 0;
  DiskPointer pointer;
  std::uint64_t size = 0;
  friend bool operator==(const SnapshotFragment&, const SnapshotFragment&) = default;
};

// The page's last full version and the links logged after it, oldest first.
struct PagePresent {
  SnapshotFragment base;
  std::vector<SnapshotFragment> frags;  // at most kMaxSnapshotFrags
  friend bool operator==(const PagePresent&, const PagePresent&) = default;
};
// The message that freed the page.
struct PageFreed {
  Lsn lsn = 0;
  DiskPointer pointer;
  friend bool operator==(const PageFreed&, const PageFreed&) = default;
};
// A page id not met yet; never written to a file.
struct PageUninitialized {
  friend bool operator==(const PageUninitialized&, const PageUninitialized&) = default;
};
using PageState = std::variant<PagePresent, PageFreed, PageUninitialized>;

inline constexpr std::size_t kMaxSnapshotFrags = 254;

struct Snapshot {
  std::optional<Lsn> stable_lsn;            // the log is applied up to here (exclusive)
  std::optional<LogOffset> active_segment;  // slot the log continues in, when it ends inside one
  std::vector<PageState> pt;                // indexed by page id

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
  std::string debug() const;
};

std::string page_state_debug(const PageState& s);

// "snap." followed by the stable Lsn (0 when none) as 16 zero-padded upper-case hex digits.
std::string snapshot_file_name(std::optional<Lsn> stable_lsn);

// The body bytes. An Uninitialized entry or more than kMaxSnapshotFrags frags stops the process:
// the replay never produces them.
std::vector<std::uint8_t> encode_snapshot_body(const Snapshot& snapshot);
// Body, length and CRC: the whole file.
std::vector<std::uint8_t> encode_snapshot_file(const Snapshot& snapshot);
// Any field cut short or a bad pointer tag is Corruption. A frag list cut short by the end of the
// body ends the decoding without error.
tl::expected<Snapshot, Error> decode_snapshot_body(std::span<const std::uint8_t> body);

// Paths of every "snap." file of the database folder, finished or still being written, unsorted.
// Creates the folder when missing.
tl::expected<std::vector<std::filesystem::path>, Error> snapshot_files(const Inner& config);

// The newest finished snapshot file's content. No file, or a newest file that is too short or
// fails its CRC, gives the empty snapshot (logged); older files are never tried.
tl::expected<Snapshot, Error> read_snapshot(const Inner& config);

// Applies every page message of `iter` (built with max_lsn set and skip_corrupted) to `snapshot`,
// zeroes what lies beyond the replayed end in "db" (the rest of the segment the log ends in, and
// every segment the iterator did not reach), writes the advanced snapshot when its stable Lsn
// moved, and removes blob files at or above the stable Lsn. Inconsistencies between snapshot and
// log are Corruption.
tl::expected<Snapshot, Error> advance_snapshot(LogIter& iter, Snapshot snapshot,
                                               const Inner& config, io::File& db);

// What advance_snapshot decides, without writing anything: the advanced snapshot, the rest of the
// segment the log ends in that is to be zeroed (offset, length), and whether the snapshot moved
// (and is to be written). The replay's damage and every inconsistency are Corruption here.
struct AdvancePlan {
  Snapshot snapshot;
  std::optional<std::pair<LogOffset, std::uint64_t>> zero_rest;
  bool advanced = false;
};
tl::expected<AdvancePlan, Error> plan_advance(LogIter& iter, Snapshot snapshot,
                                              const Inner& config);

// Writes "<name>.generating" (truncated, synced), renames it to its final name, syncs the folder
// and removes every other snapshot file.
tl::expected<void, Error> write_snapshot(const Inner& config, const Snapshot& snapshot);

// Removes every file of "blobs" whose name parses as an Lsn at or above `stable`.
tl::expected<void, Error> gc_blobs(const Inner& config, Lsn stable);

}  // namespace dravo::pagecache
