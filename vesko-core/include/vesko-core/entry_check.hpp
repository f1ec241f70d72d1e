// Whether an entry from elsewhere (another node's index) is one this system could have written,
// checked before it is stored: a path a restore could write, a size and a chunk list that agree
// under the fixed chunk cutting, blob sizes the chunk codec can produce, and bounded hints. What
// passes is still another node's data (see entry_origin.hpp); what fails is never stored.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vesko-core/file_entry.hpp"

namespace vesko::core {

inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxPathComponentBytes = 255;

// Why the entry is refused ("absolute path", "3 chunks for 5 bytes", ...); none when it passes.
// Pure; any thread.
std::optional<std::string> entry_fault(const FileEntry& entry);

// The path shortened for a log line: the first `keep` bytes (cut at a character boundary) and an
// ellipsis when longer; control characters are left for the printable-text step.
std::string shortened_path(std::string_view path, std::size_t keep = 200);

}  // namespace vesko::core
