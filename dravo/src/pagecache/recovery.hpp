// The start of the page cache: the engine's whole crash recovery, run by every open of a database
// folder, fresh or existing.
//
// Threads: runs on the caller's thread; only segment header reads and the truncations that
// freeing tail slots starts run on the IO pool, and all of them have ended when it returns. No
// other thread can see the page cache before it is returned.
#pragma once

#include <dravo/config.hpp>
#include <dravo/error.hpp>

#include <tl/expected.hpp>

#include <memory>

#include "file_io.hpp"
#include "pagecache/page_cache.hpp"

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
tl::expected<std::shared_ptr<PageCache>, Error> start_pagecache(std::shared_ptr<const Inner> config,
                                                                 std::shared_ptr<io::File> db_file);

}  // namespace dravo::pagecache
