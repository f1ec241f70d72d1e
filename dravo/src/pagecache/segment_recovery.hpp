// Rebuilding the segment accountant at start-up from the advanced snapshot and the length of
// "db", not from the log: every slot the snapshot names is Active with its pages counted; every
// other slot holds nothing still needed and is freed and zeroed (or cut off the end of the file).
#pragma once

#include <dravo/config.hpp>
#include <dravo/error.hpp>
#include <memory>
#include <tl/expected.hpp>

#include "file_io.hpp"
#include "pagecache/segment.hpp"
#include "pagecache/snapshot.hpp"

namespace dravo::pagecache {

// Runs on the start's thread, which owns the accountant alone. Returns only after every
// truncation it started has ended. A read-only configuration frees, zeroes and truncates nothing. A
// snapshot naming a slot past the end of "db", or holding an Uninitialized entry, is Corruption.
// Slots freed, zeroed or cut before an error stay so.
tl::expected<SegmentAccountant, Error> recover_segments(const Inner& config,
                                                        std::shared_ptr<io::File> db,
                                                        const Snapshot& snapshot,
                                                        std::shared_ptr<SegmentCleaner> cleaner);

}  // namespace dravo::pagecache
