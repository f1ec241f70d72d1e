// The chunk phase of one peer's sync: the needed chunks asked for batch after batch, each batch
// sized by the pacer, with as many requests in flight as its window allows. Answers are handed to
// `store` one at a time, in the order their requests went out, on the caller's executor.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <span>
#include <vector>

#include "vesko-sync/fetch_plan.hpp"
#include "vesko-sync/messages.hpp"
#include "vesko-sync/network_handle.hpp"

namespace vesko::sync::detail {

// `batch` is what was asked, `chunks` what came back for it.
using StoreBatch =
    std::function<void(std::span<const NeededChunk> batch, const std::vector<ChunkData>& chunks)>;

// Ends at the first failure that a smaller batch cannot mend: a request error other than the
// deadline, a deadline on a single chunk, a peer below the slowest answer rate, or an answer
// that is neither Chunks nor Error (Protocol). Returns only once every request it sent has
// ended; answers that arrive after the failure are dropped unstored.
asio::awaitable<SyncResult<void>> fetch_needed_chunks(NetworkHandle& net, const p2p::PeerId& peer,
                                                      std::span<const NeededChunk> needed,
                                                      const StoreBatch& store);

}  // namespace vesko::sync::detail
