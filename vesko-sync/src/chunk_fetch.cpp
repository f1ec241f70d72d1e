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

// The window of GetChunks requests in flight for one fetch, and what their answers have decided.
// Lives on the caller's executor; only `Landing` is touched by other threads.
class ChunkWindow {
 public:
  ChunkWindow(NetworkHandle& net, const p2p::PeerId& peer, std::span<const NeededChunk> needed,
              const StoreBatch& store, const asio::any_io_executor& ex)
      : net_(net),
        peer_(peer),
        needed_(needed),
        store_(store),
        ex_(ex),
        landing_(std::make_shared<Landing>(ex)),
        pacer_(net.request_deadline()) {}

  // Nothing new goes out after a failure, nor beyond the pacer's window.
  bool may_launch() const {
    return !failure_ && flying_.size() < pacer_.window() &&
           (!again_.empty() || next_ < needed_.size());
  }
  bool idle() const { return flying_.empty(); }

  void launch() {
    std::span<const NeededChunk> from = again_.empty() ? needed_.subspan(next_) : again_.front();
    const auto batch = from.first(pacer_.next_batch(from));
    if (again_.empty()) {
      next_ += batch.size();
    } else if (batch.size() == again_.front().size()) {
      again_.pop_front();
    } else {
      again_.front() = again_.front().subspan(batch.size());
    }
    LOG_DEBUG(kTarget, "Requesting batch of {} chunks", batch.size());
    const std::uint64_t seq = next_seq_++;
    flying_.push_back({seq, batch, Clock::now()});
    asio::co_spawn(
        ex_, ask(net_, peer_, batch),
        [landing = landing_, seq](std::exception_ptr e, SyncResult<SyncResponse> answer) {
          // ask() lets nothing escape; an exception here is an internal fault.
          if (e) std::rethrow_exception(e);
          {
            const std::lock_guard lock(landing->mu);
            landing->arrived.emplace(seq, Arrival{std::move(answer), Clock::now()});
          }
          landing->wake.notify();
        });
  }

  // The answer to the oldest request in flight, if it has come; answers are taken in the order
  // their requests went out.
  std::optional<Arrival> take_oldest_arrival() {
    std::optional<Arrival> arrival;
    const std::lock_guard lock(landing_->mu);
    if (auto it = landing_->arrived.find(flying_.front().seq); it != landing_->arrived.end()) {
      arrival.emplace(std::move(it->second));
      landing_->arrived.erase(it);
    }
    return arrival;
  }
  asio::awaitable<void> next_landing() { return landing_->wake.wait(); }

  // Retires the oldest request with its answer; after a failure the answer is dropped.
  void settle(Arrival arrival) {
    const InFlight done = flying_.front();
    flying_.pop_front();
    // An answer that came in before the one ahead of it shared the link with it for all its time.
    const bool behind = link_free_ && arrival.at >= *link_free_;
    const auto started = behind ? std::max(done.sent, *link_free_) : done.sent;
    link_free_ = link_free_ ? std::max(*link_free_, arrival.at) : arrival.at;
    if (failure_) return;
    auto& answer = arrival.answer;
    if (!answer) return settle_error(done, std::move(answer.error()));
    auto chunks = judge_chunks(std::move(*answer));
    if (!chunks) {
      failure_.emplace(std::move(chunks.error()));
      return;
    }
    store_answer(done, std::move(*chunks), arrival.at - started);
  }

  SyncResult<void> outcome() {
    if (failure_) return sync_fail(std::move(*failure_));
    return SyncResult<void>{};
  }

 private:
  // A batch that ran out of time is asked again in smaller pieces, while the pacer allows it.
  void settle_error(const InFlight& done, SyncError error) {
    if (deadline_expired(error) && pacer_.timed_out(done.batch.size())) {
      LOG_INFO(kTarget, "Batch of {} chunks ran out of time; asking for fewer", done.batch.size());
      again_.push_back(done.batch);
      return;
    }
    failure_.emplace(std::move(error));
  }

  void store_answer(const InFlight& done, std::vector<ChunkData> chunks, Clock::duration took) {
    store_(done.batch, chunks);
    const bool more = next_ < needed_.size() || !again_.empty() || !flying_.empty();
    const auto verdict = pacer_.answered(done.batch.size(), chunks, took);
    net_.give_back_blobs(std::move(chunks));
    if (verdict == BatchPacer::Verdict::too_slow && more) {
      failure_.emplace(SyncError::connection_failed(
          fmt::format("Peer answers slower than {} KiB/s", kSlowestAnswerRate / 1024)));
    }
  }

  NetworkHandle& net_;
  const p2p::PeerId& peer_;
  std::span<const NeededChunk> needed_;
  const StoreBatch& store_;
  asio::any_io_executor ex_;
  std::shared_ptr<Landing> landing_;
  BatchPacer pacer_;
  std::size_t next_ = 0;
  // Batches whose deadline expired, asked again (in smaller pieces) before anything new.
  std::deque<std::span<const NeededChunk>> again_;
  std::deque<InFlight> flying_;
  std::uint64_t next_seq_ = 0;
  std::optional<SyncError> failure_;
  // When the link became free for the next answer: the previous one's arrival.
  std::optional<Clock::time_point> link_free_;
};

}  // namespace

asio::awaitable<SyncResult<void>> fetch_needed_chunks(NetworkHandle& net, const p2p::PeerId& peer,
                                                      std::span<const NeededChunk> needed,
                                                      const StoreBatch& store) {
  const auto ex = co_await asio::this_coro::executor;
  ChunkWindow window(net, peer, needed, store, ex);
  // Every request sent is waited for, also after a failure: they refer to `net` and `peer`.
  for (;;) {
    while (window.may_launch()) window.launch();
    if (window.idle()) break;
    std::optional<Arrival> arrival;
    for (;;) {
      arrival = window.take_oldest_arrival();
      if (arrival) break;
      co_await window.next_landing();
    }
    window.settle(std::move(*arrival));
  }
  co_return window.outcome();
}

}  // namespace vesko::sync::detail
