#include "vesko-sync/batch_pacer.hpp"

#include <algorithm>

#include "vesko-sync/answer_budget.hpp"
#include "vesko-sync/codec.hpp"

namespace vesko::sync {
namespace {

// About one full chunk: the first answer is small on any link and tells how fast it is.
constexpr std::size_t kFirstBudget = 4u * 1024 * 1024;
constexpr std::size_t kSmallestBudget = 64u * 1024;

}  // namespace

BatchPacer::BatchPacer(std::chrono::milliseconds request_deadline)
    : target_(std::chrono::duration_cast<std::chrono::nanoseconds>(request_deadline) / 6),
      budget_(kFirstBudget) {}

std::size_t BatchPacer::next_batch(std::span<const NeededChunk> rest) const {
  const std::size_t most = std::min({rest.size(), CHUNK_BATCH_SIZE, count_cap_});
  std::size_t used = kChunksEnvelope, n = 0;
  while (n < most) {
    std::size_t cost = chunk_json_bound(rest[n].size);
    if (largest_seen_ != 0) cost = std::min(cost, largest_seen_);
    if (n > 0 && used + cost > budget_) break;
    used += cost;
    ++n;
  }
  return n;
}

std::size_t BatchPacer::window() const {
  const bool settled =
      answered_ && budget_ == SyncCodec::MAX_MESSAGE_SIZE && count_cap_ == count_ceiling_;
  // With a full window the last request waits for the answers before it: kMostInFlight answers
  // of this length stay within half the target, a twelfth of the deadline.
  const bool quick = last_took_ * kMostInFlight * 2 <= target_;
  return settled && quick ? kMostInFlight : 1;
}

BatchPacer::Verdict BatchPacer::answered(std::size_t asked, const std::vector<ChunkData>& chunks,
                                         std::chrono::nanoseconds took) {
  // Below zero where it came in ahead of an older answer; the window's test must not read that
  // as an unsigned count.
  took = std::max(took, std::chrono::nanoseconds{0});
  answered_ = true;
  last_took_ = took;
  std::size_t answer_bytes = kChunksEnvelope;
  for (const auto& c : chunks) {
    const std::size_t bound = chunk_json_bound(c.data.size());
    answer_bytes += bound;
    largest_seen_ = std::max(largest_seen_, bound);
  }
  // An answer without chunks says nothing about the link, only about the peer's time.
  if (chunks.empty()) return took > target_ ? Verdict::too_slow : Verdict::go_on;
  const double seconds = std::max(std::chrono::duration<double>(took).count(), 1e-3);
  const double rate = static_cast<double>(answer_bytes) / seconds;
  if (took > target_ && rate < static_cast<double>(kSlowestAnswerRate)) return Verdict::too_slow;
  // Grow at most fourfold a step, shrink to what the rate allows at once.
  const double fits = rate * std::chrono::duration<double>(target_).count();
  const double grown = std::min(fits, 4.0 * static_cast<double>(budget_));
  budget_ = static_cast<std::size_t>(
      std::clamp(grown, double(kSmallestBudget), double(SyncCodec::MAX_MESSAGE_SIZE)));
  if (asked >= count_cap_) count_cap_ = std::min(count_ceiling_, 2 * count_cap_);
  return Verdict::go_on;
}

bool BatchPacer::timed_out(std::size_t asked) {
  if (asked <= 1) return false;
  // One chunk next: it shows at the cost of one more deadline at most whether the peer answers
  // at all, and the answers that follow grow the batch again from what they show.
  count_cap_ = 1;
  count_ceiling_ = std::min(count_ceiling_, std::max<std::size_t>(1, asked / 2));
  budget_ = std::max(kSmallestBudget, budget_ / 4);
  return true;
}

}  // namespace vesko::sync
