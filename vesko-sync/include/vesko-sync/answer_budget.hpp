// How much of a Chunks answer fits in one read of the response (SyncCodec::MAX_MESSAGE_SIZE):
// both sides bound the JSON of a chunk the same way, so a batch the asking side plans is one the
// answering side sends whole.
#pragma once

#include <cstddef>

namespace vesko::sync {

// {"Chunks":{"chunks":[ ... ]}} around the chunk records.
inline constexpr std::size_t kChunksEnvelope = 64;

// Upper bound of the JSON one ChunkData adds: every byte of the hash and the data written as at
// most three digits and a comma, plus the member names and brackets.
constexpr std::size_t chunk_json_bound(std::size_t blob_size) { return 4 * (blob_size + 32) + 32; }

}  // namespace vesko::sync
