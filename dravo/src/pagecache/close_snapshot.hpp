// The snapshot a clean close leaves behind, so that the next open replays none of the log this
// process wrote. It is built from the page table, which after the final flush names exactly the
// fragments a replay of the log would find, and written in the one snapshot format.
//
// Threads: call only when no other thread can touch the page cache (its teardown).
#pragma once

#include <optional>

#include "pagecache/page_cache.hpp"
#include "pagecache/snapshot.hpp"

namespace dravo::pagecache {

// The snapshot of everything stable, or none when the log still has unwritten bytes, a failure
// is stored, or a page is in a state no replay produces (the next open then replays as before).
std::optional<Snapshot> snapshot_of_closed_cache(PageCache& pc);

// Flushes the log and writes the snapshot. Failures are logged: the next open replays instead.
void write_snapshot_at_close(PageCache& pc) noexcept;

}  // namespace dravo::pagecache
