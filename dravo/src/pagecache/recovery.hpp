// The start of the page cache: the engine's whole crash recovery, run by every open of a database
// folder, fresh or existing.
//
// Threads: runs on the caller's thread; only segment header reads and the truncations that
// freeing tail slots starts run on the IO pool, and all of them have ended when it returns. No
// other thread can see the page cache before it is returned.
#pragma once

#include <dravo/config.hpp>
#include <dravo/error.hpp>
#include <map>
#include <memory>
#include <tl/expected.hpp>

#include "file_io.hpp"
#include "pagecache/iterator.hpp"
#include "pagecache/page_cache.hpp"
#include "pagecache/snapshot.hpp"

namespace dravo::pagecache {

// Turns an opened configuration (validated `config`, and `db_file`: the open, exclusively locked
// "db" of its folder) into a running page cache:
// - reads the newest snapshot file of the folder (a damaged one is logged and replaced by the
//   empty snapshot, so the whole log is replayed), replays the log behind it up to the first tear,
//   writes the advanced snapshot when the log moved on, and removes blob files and snapshot files
//   the replayed log no longer reaches;
// - rebuilds the segment accountant from that snapshot and the length of "db": every slot that
//   holds nothing live is freed and zeroed, free slots at the end may be cut off;
// - places the first IO buffer where the replayed log ends (inside the active segment, or at a
//   new one whose header leaves with the first write);
// - installs every page of the snapshot (META and counter read back, the others paged out) and,
//   on a store that lacks them (a fresh folder), creates the META page (id 0) and the counter page
//   (id 1) as the first two messages of the log.
// Damaged input that cannot be replayed around is Corruption. On error the partly built cache is
// released; what was already changed on disk stays.
// The reading half of the start, which changes nothing: the newest snapshot file, the segments
// whose headers hold, and where the log's intact tail ends. Damage that is not a torn tail (a
// message the log vouches was stable, or one that can only be damaged) is Corruption naming the
// damaged message; so are the other refusals of the start that come before its first write.
struct LogSurvey {
  Snapshot snapshot;                  // the newest snapshot file's content, or the empty one
  std::map<Lsn, LogOffset> ordering;  // first Lsn of each accepted segment -> its slot
  Lsn min_lsn = 0;                    // the snapshot's stable point rounded down to its segment
  Lsn vouched = -1;                   // the log says it was stable through here (-1: nothing)
  Lsn replay_end_lsn = -1;            // last Lsn of the last intact message of the tail
  std::optional<LogOffset> tail_cut;  // where the tail stopped at a message that did not read
};
tl::expected<LogSurvey, Error> survey_log(const Inner& config, const std::shared_ptr<io::File>& db);

// Io of kind NotFound, "no database in \"<folder>\"": what a read-only open finds no store in.
Error no_database(const Inner& config);

// The iterator that replays the surveyed log behind its snapshot (for advance_snapshot or
// plan_advance).
LogIter replay_iter(const LogSurvey& survey, const Inner& config, std::shared_ptr<io::File> db);

// A read-only configuration writes nothing: the snapshot is advanced in memory only, no slot is
// freed or zeroed, and a folder whose log holds no database (nothing recovered, or no META or
// counter page) fails with no_database() instead of being made one.
tl::expected<std::shared_ptr<PageCache>, Error> start_pagecache(std::shared_ptr<const Inner> config,
                                                                std::shared_ptr<io::File> db_file);

}  // namespace dravo::pagecache
