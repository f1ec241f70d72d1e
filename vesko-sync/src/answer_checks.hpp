// How the sync client reads each answer of the peer: the one variant it expects, the peer's own
// Error, or anything else as a protocol error naming what was asked.
#pragma once

#include <string>
#include <vector>

#include "base/printable.hpp"
#include "vesko-sync/error.hpp"
#include "vesko-sync/messages.hpp"

namespace vesko::sync::detail {

inline SyncError unexpected(const char* what, const SyncResponse& answer) {
  return SyncError::protocol(std::string("Unexpected response to ") + what + ": " +
                             debug_text(answer));
}

inline SyncResult<SyncResponse::HandshakeOk> judge_handshake(SyncResponse answer) {
  if (auto* ok = answer.get<SyncResponse::HandshakeOk>()) return std::move(*ok);
  if (auto* no = answer.get<SyncResponse::HandshakeRejected>()) {
    return sync_fail(SyncError::handshake_rejected(std::move(no->reason)));
  }
  return sync_fail(unexpected("handshake", answer));
}

inline SyncResult<std::vector<core::FileEntry>> judge_index(SyncResponse answer) {
  if (auto* index = answer.get<SyncResponse::Index>()) return std::move(index->entries);
  if (auto* error = answer.get<SyncResponse::Error>())
    return sync_fail(SyncError::protocol(std::move(error->message)));
  return sync_fail(unexpected("GetIndex", answer));
}

inline SyncResult<std::vector<ChunkData>> judge_chunks(SyncResponse answer) {
  if (auto* chunks = answer.get<SyncResponse::Chunks>()) return std::move(chunks->chunks);
  if (auto* error = answer.get<SyncResponse::Error>())
    return sync_fail(SyncError::protocol(std::move(error->message)));
  return sync_fail(unexpected("GetChunks", answer));
}

}  // namespace vesko::sync::detail
