// Where a chunk's file lies: <chunk folder>/<first 2 hex digits>/<all 64 hex digits> of its hash,
// lowercase. Store builds every chunk path with it; tools and tests that look inside a store use
// it to find a chunk's file. Nothing outside Store writes there.
#pragma once

#include <filesystem>

#include "vesko-core/chunk.hpp"

namespace vesko::core {

std::filesystem::path chunk_path(const std::filesystem::path& data_dir, const ChunkHash& hash);

}  // namespace vesko::core
