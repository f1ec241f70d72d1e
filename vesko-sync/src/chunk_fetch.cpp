#include "chunk_fetch.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "answer_checks.hpp"
#include "logging/log.hpp"
#include "task_channels.hpp"
#include "vesko-sync/batch_pacer.hpp"

namespace vesko::sync::detail {
namespace {

constexpr const char* kTarget = "vesko_sync::sync";
using Clock = std::chrono::steady_clock;

// The stack's deadline, as the network task reports it.
bool deadline_expired(const SyncError& e) {
  return e.is(SyncError::Kind::ConnectionFailed) && e.text() == "Timeout";
}

struct Arrival {
  SyncResult<SyncResponse> answer;
  Clock::time_point at;
};

// Where the requests in flight leave their answers, from whatever thread completes them.
struct Landing {
  explicit Landing(const asio::any_io_executor& ex) : wake(ex) {}
  std::mutex mu;                             // guards arrived
  std::map<std::uint64_t, Arrival> arrived;  // by the request's sequence number
  Signal wake;
};

struct InFlight {
  std::uint64_t seq = 0;
  std::span<const NeededChunk> batch;
  Clock::time_point sent;
};

asio::awaitable<SyncResult<SyncResponse>> ask(NetworkHandle& net, p2p::PeerId peer,
                                              std::span<const NeededChunk> batch) {
  SyncRequest::GetChunks ask;
  ask.hashes.reserve(batch.size());
  for (const auto& n : batch) ask.hashes.push_back(n.hash);
  // A named request: g++ 12 destroys some temporaries inside a co_await expression twice.
  SyncRequest get_chunks{std::move(ask)};
  co_return co_await net.send_request(std::move(peer), std::move(get_chunks));
}

}  // namespace

asio::awaitable<SyncResult<void>> fetch_needed_chunks(NetworkHandle& net, const p2p::PeerId& peer,
                                                      std::span<const NeededChunk> needed,
                                                      const StoreBatch& store) {
  const auto ex = co_await asio::this_coro::executor;
  auto landing = std::make_shared<Landing>(ex);
  BatchPacer pacer(net.request_deadline());
  std::size_t next = 0;
  // Batches whose deadline expired, asked again (in smaller pieces) before anything new.
  std::deque<std::span<const NeededChunk>> again;
  std::deque<InFlight> flying;
  std::uint64_t next_seq = 0;
  std::optional<SyncError> failure;
  // When the link became free for the next answer: the previous one's arrival.
  std::optional<Clock::time_point> link_free;

  const auto launch = [&] {
    std::span<const NeededChunk> from = again.empty() ? needed.subspan(next) : again.front();
    const auto batch = from.first(pacer.next_batch(from));
    if (again.empty()) {
      next += batch.size();
    } else if (batch.size() == again.front().size()) {
      again.pop_front();
    } else {
      again.front() = again.front().subspan(batch.size());
    }
    LOG_DEBUG(kTarget, "Requesting batch of {} chunks", batch.size());
    const std::uint64_t seq = next_seq++;
    flying.push_back({seq, batch, Clock::now()});
    asio::co_spawn(ex, ask(net, peer, batch),
                   [landing, seq](std::exception_ptr e, SyncResult<SyncResponse> answer) {
                     // ask() lets nothing escape; an exception here is an internal fault.
                     if (e) std::rethrow_exception(e);
                     {
                       const std::lock_guard lock(landing->mu);
                       landing->arrived.emplace(seq, Arrival{std::move(answer), Clock::now()});
                     }
                     landing->wake.notify();
                   });
  };

  // Every request sent is waited for, also after a failure: they refer to `net` and `peer`.
  for (;;) {
    while (!failure && flying.size() < pacer.window() && (!again.empty() || next < needed.size()))
      launch();
    if (flying.empty()) break;
    std::optional<Arrival> arrival;
    for (;;) {
      {
        const std::lock_guard lock(landing->mu);
        if (auto it = landing->arrived.find(flying.front().seq); it != landing->arrived.end()) {
          arrival.emplace(std::move(it->second));
          landing->arrived.erase(it);
        }
      }
      if (arrival) break;
      co_await landing->wake.wait();
    }
    const InFlight done = flying.front();
    flying.pop_front();
    const auto started = link_free ? std::max(done.sent, *link_free) : done.sent;
    link_free = arrival->at;
    if (failure) continue;
    auto& answer = arrival->answer;
    if (!answer) {
      if (deadline_expired(answer.error()) && pacer.timed_out(done.batch.size())) {
        LOG_INFO(kTarget, "Batch of {} chunks ran out of time; asking for fewer",
                 done.batch.size());
        again.push_back(done.batch);
        continue;
      }
      failure.emplace(std::move(answer.error()));
      continue;
    }
    auto chunks = judge_chunks(std::move(*answer));
    if (!chunks) {
      failure.emplace(std::move(chunks.error()));
      continue;
    }
    store(done.batch, *chunks);
    const bool more = next < needed.size() || !again.empty() || !flying.empty();
    const auto verdict = pacer.answered(done.batch.size(), *chunks, arrival->at - started);
    net.give_back_blobs(std::move(*chunks));
    if (verdict == BatchPacer::Verdict::too_slow && more) {
      failure.emplace(SyncError::connection_failed(
          fmt::format("Peer answers slower than {} KiB/s", kSlowestAnswerRate / 1024)));
    }
  }
  if (failure) co_return sync_fail(std::move(*failure));
  co_return SyncResult<void>{};
}

}  // namespace vesko::sync::detail
