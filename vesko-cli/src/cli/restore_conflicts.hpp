// Entries whose paths cannot all stand on disk at once: a file entry whose path is the folder of
// other entries, as when a folder was replaced by a file of the same name between backups (or
// the other way round), or when two nodes disagree. Without this step every entry below such a
// file would fail with "Not a directory" in whichever order the workers met them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vesko-core/file_entry.hpp"

namespace vesko::cli {

// For each entry of `entries` (any order), why it is not to be written; none for the entries to
// write. Each file entry that is a folder of others is weighed against the entries below it
// that still stand (deepest conflicts first): the side with the newer `modified` stays (for the
// folder, its newest entry; a tie keeps the folder, which holds more), the other is refused as
// a conflict naming the winner. Paths that unsafe_path_reason refuses take no part.
std::vector<std::optional<std::string>> restore_conflicts(std::span<const core::FileEntry> entries);

}  // namespace vesko::cli
