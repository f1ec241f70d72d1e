#include "chunk_fetch.hpp"

#include <fmt/format.h>

#include <chrono>

#include "answer_checks.hpp"
#include "logging/log.hpp"
#include "vesko-sync/batch_pacer.hpp"

namespace vesko::sync::detail {
namespace {

constexpr const char* kTarget = "vesko_sync::sync";

// The stack's deadline, as the network task reports it.
bool deadline_expired(const SyncError& e) {
  return e.is(SyncError::Kind::ConnectionFailed) && e.text() == "Timeout";
}

}  // namespace

asio::awaitable<SyncResult<void>> fetch_needed_chunks(NetworkHandle& net, const p2p::PeerId& peer,
                                                      std::span<const NeededChunk> needed,
                                                      const StoreBatch& store) {
  BatchPacer pacer(net.request_deadline());
  std::size_t next = 0;
  while (next < needed.size()) {
    const auto batch = needed.subspan(next, pacer.next_batch(needed.subspan(next)));
    LOG_DEBUG(kTarget, "Requesting batch of {} chunks", batch.size());
    SyncRequest::GetChunks ask;
    ask.hashes.reserve(batch.size());
    for (const auto& n : batch) ask.hashes.push_back(n.hash);
    SyncRequest get_chunks{std::move(ask)};
    const auto sent = std::chrono::steady_clock::now();
    auto answer = co_await net.send_request(peer, std::move(get_chunks));
    const auto took = std::chrono::steady_clock::now() - sent;
    if (!answer) {
      if (deadline_expired(answer.error()) && pacer.timed_out(batch.size())) {
        LOG_INFO(kTarget, "Batch of {} chunks ran out of time; asking for fewer", batch.size());
        continue;
      }
      co_return sync_fail(std::move(answer.error()));
    }
    auto chunks = judge_chunks(std::move(*answer));
    if (!chunks) co_return sync_fail(std::move(chunks.error()));
    store(batch, *chunks);
    next += batch.size();
    if (pacer.answered(batch.size(), *chunks, took) == BatchPacer::Verdict::too_slow &&
        next < needed.size()) {
      co_return sync_fail(SyncError::connection_failed(
          fmt::format("Peer answers slower than {} KiB/s", kSlowestAnswerRate / 1024)));
    }
  }
  co_return SyncResult<void>{};
}

}  // namespace vesko::sync::detail
