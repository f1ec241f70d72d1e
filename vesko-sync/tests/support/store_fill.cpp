/*
 * Writes random chunks and then the index entry that names them, throwing when a write fails.
 */
#include "support/store_fill.hpp"

#include <sodium.h>

#include <stdexcept>

#include "vesko-core/chunk.hpp"

namespace vesko::sync::testing {

std::uint64_t size_for_chunks(std::size_t chunks) {
  // Three chunks give 2 * CHUNK_SIZE + 1. Zero is handled apart because chunks - 1 would wrap.
  return chunks == 0 ? 0 : (chunks - 1) * std::uint64_t{core::CHUNK_SIZE} + 1;
}

core::FileEntry add_file(const core::Store& store, const std::string& path, std::size_t chunks,
                         std::size_t chunk_size) {
  core::FileEntry entry{path, 1700000000, 0, {}};
  for (std::size_t i = 0; i < chunks; ++i) {
    std::vector<std::uint8_t> blob(chunk_size);
    randombytes_buf(blob.data(), blob.size());
    const auto hash = core::chunk_hash_of(blob);
    if (!store.write_chunk(hash, blob)) throw std::runtime_error("chunk write");
    entry.chunks.push_back({hash, static_cast<std::uint32_t>(blob.size()), {}});
  }
  // The size follows from the number of chunks and ignores chunk_size, so blobs of 1000 bytes
  // still stand for full chunks.
  entry.size = size_for_chunks(chunks);
  core::DurabilityBarrier none;  // every write_chunk above synced its folders
  if (!store.put_file(entry, none)) throw std::runtime_error("index write");
  return entry;
}

}  // namespace vesko::sync::testing
