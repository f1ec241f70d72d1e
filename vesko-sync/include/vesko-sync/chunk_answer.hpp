// A Chunks answer sent as it is made: the blobs are read from the store a few ahead of the one
// being encoded, and the text goes out in pieces, so that neither the blobs nor the text of a
// large answer are ever held whole.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/request_response.hpp"
#include "vesko-core/store.hpp"
#include "vesko-sync/blob_pool.hpp"
#include "vesko-sync/messages.hpp"

namespace vesko::sync {

// The blobs of `hashes` in request order, unreadable ones left out, and no blob added once the
// text could pass SyncCodec::MAX_MESSAGE_SIZE. Its text is the one write_json gives for the
// Chunks response of the blobs it sends.
struct ChunkAnswer {
  core::Store store;
  std::vector<ChunkHash> hashes;
};

// The answer's text in pieces of about kChunkPieceSize bytes. Blobs are read into buffers from
// `blobs` (when given) and handed back once written. With `read_ahead`, the next few blobs are
// read there while one is encoded; a blob not yet read when its turn comes is read by the caller
// of next() itself, so the body never waits for a read that has not started.
std::shared_ptr<p2p::ResponseBody> chunk_answer_body(
    ChunkAnswer answer, std::shared_ptr<BlobPool> blobs = nullptr,
    std::optional<asio::any_io_executor> read_ahead = {});

inline constexpr std::size_t kChunkPieceSize = 1024 * 1024;

}  // namespace vesko::sync
