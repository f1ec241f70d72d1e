// Entries and chunk files put straight into a store, as a backup would leave them (the blobs are
// random bytes named by their BLAKE3; nothing decrypts them here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vesko-core/store.hpp"

namespace vesko::sync::testing {

// A file size that a list of `chunks` chunks fits (the shortest file that needs them all).
std::uint64_t size_for_chunks(std::size_t chunks);

// One entry under `path` with `chunks` chunk files of `chunk_size` random bytes each.
core::FileEntry add_file(const core::Store& store, const std::string& path, std::size_t chunks,
                         std::size_t chunk_size = 1000);

}  // namespace vesko::sync::testing
