// The names inside the chunk folder: a chunk file's (its hash in 64 hex digits) and the
// temporary one a chunk write gives its file until it is complete. One rule for each, used by
// everything that writes, lists, counts or clears the folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesko-core/chunk.hpp"

namespace vesko::core {

// The hash a chunk file's name stands for: exactly 64 hex digits, of either case.
std::optional<ChunkHash> chunk_hash_of_name(std::string_view name);

// A fresh temporary name for a write of the chunk file `chunk_name`: ".tmp-", that name, "-" and
// 16 hex digits unique within the process (a random start per thread, then a count), so two
// writers of one chunk never share a file.
std::string temp_chunk_name(std::string_view chunk_name);

// Whether `name` is of that form (the suffix any run of hex digits): nothing else is taken for a
// leftover of an interrupted write, so nothing else is skipped or removed as one.
bool is_temp_chunk_name(std::string_view name);

}  // namespace vesko::core
