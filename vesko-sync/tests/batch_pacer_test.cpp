/*
 * Drives a BatchPacer with made-up durations in place of a network and a clock. A test takes a
 * length from next_batch, builds an answer for that many chunks, and reports it through answered,
 * or reports an expiry through timed_out; a span over the needed chunks then shrinks from the
 * front. The pacer carries state from one call to the next, so the order of the calls decides the
 * expected numbers, and a new pacer is made wherever a case must start fresh. Every pacer here
 * gets a deadline of 60 s.
 */
#include "vesko-sync/batch_pacer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "vesko-sync/answer_budget.hpp"
#include "vesko-sync/codec.hpp"

namespace vesko::sync {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFull = (1u << 20) + 28;  // an incompressible chunk's blob

// The entries are identical, hash included, so tests built on them check counts and sizes, not
// which chunk was asked for.
std::vector<NeededChunk> needed(std::size_t n, std::uint32_t size) {
  return std::vector<NeededChunk>(n, {{}, size});
}

// An actual_size of 0 means "as large as claimed", so this cannot build empty blobs for chunks
// that claim more. Any other value replaces every claimed size, which is how a test makes answers
// smaller than planned.
std::vector<ChunkData> chunks_of(std::span<const NeededChunk> batch, std::size_t actual_size = 0) {
  std::vector<ChunkData> out;
  for (const auto& n : batch)
    out.push_back({n.hash, std::vector<std::uint8_t>(actual_size ? actual_size : n.size)});
  return out;
}

// The upper bound of the answer's JSON text: the envelope once, then each chunk's bound by its
// claimed size. It is measured apart from the pacer, so the tests do not rely on the pacer's own
// sum.
std::size_t bound_of(std::span<const NeededChunk> batch) {
  std::size_t b = kChunksEnvelope;
  for (const auto& n : batch) b += chunk_json_bound(n.size);
  return b;
}

// The pacer against a link of `rate` bytes per second: the length of each batch it asks for.
std::vector<std::size_t> over_link(BatchPacer& pacer, const std::vector<NeededChunk>& all,
                                   double rate) {
  std::vector<std::size_t> lengths;
  std::span<const NeededChunk> rest(all);
  while (!rest.empty()) {
    // The length must lie between 1 and what is left: 0 would loop forever, and more than
    // rest.size() breaks the precondition of first().
    const std::size_t n = pacer.next_batch(rest);
    const auto batch = rest.first(n);
    // The time comes from the bound, not from the bytes really built, so the link is as slow as
    // the worst text for these sizes would make it.
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(static_cast<double>(bound_of(batch)) / rate));
    EXPECT_EQ(pacer.answered(n, chunks_of(batch), took), BatchPacer::Verdict::go_on);
    lengths.push_back(n);
    rest = rest.subspan(n);
  }
  return lengths;
}

TEST(BatchPacer, BatchesStayWithinCountAndReadCap) {
  struct Case {
    const char* name;
    std::vector<NeededChunk> all;
    std::vector<std::size_t> lengths;  // over an instant link
  };
  // The lengths of a case add up to its list: 1 + 3 + 15 + 15 + 6 = 40 full chunks, the last batch
  // being what remains.
  const Case cases[] = {
      {"small chunks by count", needed(250, 100), {100, 100, 50}},
      // Starts at about one full chunk and grows fourfold per answer up to the read cap.
      {"full chunks by size", needed(40, kFull), {1, 3, 15, 15, 6}},
      {"a size no answer can hold still goes, alone", {{{}, 0xffffffffu}, {{}, 10}}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchPacer pacer(60s);
    std::vector<std::size_t> lengths;
    std::span<const NeededChunk> rest(c.all);
    while (!rest.empty()) {
      const std::size_t n = pacer.next_batch(rest);
      // These stop the test at once, because a length of 0 would never end the loop.
      ASSERT_GE(n, 1u);
      ASSERT_LE(n, CHUNK_BATCH_SIZE);
      // A batch of one is exempt: a chunk claiming 0xffffffff bytes is over the cap by itself, yet
      // it has to be asked for or the sync could not move past it.
      if (n > 1) {
        EXPECT_LE(bound_of(rest.first(n)), SyncCodec::MAX_MESSAGE_SIZE);
      }
      // Answered at once, with chunks as large as planned (capped so the test stays small).
      pacer.answered(n, chunks_of(rest.first(n), std::min<std::size_t>(rest[0].size, kFull)), 1ms);
      lengths.push_back(n);
      rest = rest.subspan(n);
    }
    EXPECT_EQ(lengths, c.lengths);
  }
}

TEST(BatchPacer, EachAnswerFitsWellInsideTheDeadlineOnSlowAndFastLinks) {
  // From a link where one full chunk takes several seconds to one where the read cap is the limit.
  // The 30 s checked below is half of the deadline, which leaves room for a link that slows down.
  for (const double rate : {600e3, 5e6, 100e6}) {
    SCOPED_TRACE(rate);
    BatchPacer pacer(60s);
    const auto all = needed(300, kFull);
    const auto lengths = over_link(pacer, all, rate);
    std::size_t at = 0;
    for (const std::size_t n : lengths) {
      const double seconds = static_cast<double>(bound_of(std::span(all).subspan(at, n))) / rate;
      at += n;
      EXPECT_LT(seconds, 30.0) << "a batch of " << n;
    }
  }
}

TEST(BatchPacer, AnExpiredDeadlineAsksForOneChunkThenGrowsToHalfOfWhatFailed) {
  BatchPacer pacer(60s);
  const auto all = needed(100, 100);
  EXPECT_EQ(pacer.next_batch(all), 100u);
  // True means the sync may go on with smaller batches.
  EXPECT_TRUE(pacer.timed_out(100));
  std::vector<std::size_t> lengths;
  for (int i = 0; i < 8; ++i) {
    lengths.push_back(pacer.next_batch(all));
    pacer.answered(lengths.back(), chunks_of(std::span(all).first(lengths.back())), 1ms);
  }
  // Doubling from 1 would give 64 after 32, but half of the 100 that failed is 50, so growth stops
  // there and stays.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{1, 2, 4, 8, 16, 32, 50, 50}));
  // A second expiry starts over at one chunk, and once a single chunk has failed nothing smaller
  // is left to try.
  EXPECT_TRUE(pacer.timed_out(50));
  EXPECT_EQ(pacer.next_batch(all), 1u);
  EXPECT_FALSE(pacer.timed_out(1)) << "one chunk that cannot arrive in time ends the sync";
}

TEST(BatchPacer, APeerBelowTheSlowestRateIsLeft) {
  const auto one = needed(1, 1000);
  struct Case {
    const char* name;
    std::vector<ChunkData> answer;
    std::chrono::milliseconds took;
    BatchPacer::Verdict verdict;
  };
  // The verdict weighs what arrived against the time it took: 50 s is fine for a full chunk, while
  // 20 s for nothing is not. An empty answer alone is no reason to leave, since the peer may
  // simply lack the chunk.
  const Case cases[] = {
      {"a small chunk paced at 55 s", chunks_of(one), 55s, BatchPacer::Verdict::too_slow},
      {"nothing, after 20 s", {}, 20s, BatchPacer::Verdict::too_slow},
      {"a small chunk, quickly", chunks_of(one), 50ms, BatchPacer::Verdict::go_on},
      {"nothing, quickly", {}, 50ms, BatchPacer::Verdict::go_on},
      {"a full chunk at 600 kB/s", chunks_of(needed(1, kFull)), 7s, BatchPacer::Verdict::go_on},
      {"a full chunk in 50 s", chunks_of(needed(1, kFull)), 50s, BatchPacer::Verdict::go_on},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pacer for each case, so no verdict depends on an earlier answer.
    BatchPacer pacer(60s);
    EXPECT_EQ(pacer.answered(1, c.answer, c.took), c.verdict);
  }
}

// Planned sizes are the peer's claims: claims of full chunks that come as small ones must not
// keep every batch at one chunk.
TEST(BatchPacer, ClaimsLargerThanWhatArrivesDoNotShrinkBatchesToOne) {
  BatchPacer pacer(60s);
  const auto all = needed(1000, kFull);
  std::vector<std::size_t> lengths;
  std::span<const NeededChunk> rest(all);
  // Four rounds use 1 + 3 * 100 = 301 of the 1000 chunks, so the list never runs short and cuts a
  // batch.
  for (int i = 0; i < 4 && !rest.empty(); ++i) {
    const std::size_t n = pacer.next_batch(rest);
    pacer.answered(n, chunks_of(rest.first(n), 100), 2ms);
    lengths.push_back(n);
    rest = rest.subspan(n);
  }
  // The first batch trusts the claim of 1048604 bytes; once 100 bytes arrive instead, the count
  // limit of 100 is what holds.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{1, 100, 100, 100}));
}

TEST(BatchPacer, MoreThanOneRequestFliesOnlyOnceBatchesSettledAndAnswersComeQuickly) {
  BatchPacer pacer(60s);
  const auto all = needed(200, kFull);
  std::span<const NeededChunk> rest(all);
  std::vector<std::size_t> windows;
  const auto answer = [&](std::chrono::nanoseconds took) {
    // Read before the answer is reported, so each entry shows what the earlier answers led to. The
    // effect of the last one needs the extra push after the calls.
    windows.push_back(pacer.window());
    const std::size_t n = pacer.next_batch(rest);
    pacer.answered(n, chunks_of(rest.first(n)), took);
    rest = rest.subspan(n);
  };
  for (int i = 0; i < 4; ++i) answer(10ms);  // growing twice, then settled at the read cap
  answer(4s);                                // slow: a window would wait too long
  answer(10ms);
  windows.push_back(pacer.window());
  // The 4 s answer is the fifth, so its own entry is still kMostInFlight and the 1 comes in the
  // sixth. One quick answer then opens the window again.
  EXPECT_EQ(windows, (std::vector<std::size_t>{1, 1, kMostInFlight, kMostInFlight, kMostInFlight, 1,
                                               kMostInFlight}));
  EXPECT_TRUE(pacer.timed_out(15));
  EXPECT_EQ(pacer.window(), 1u) << "an expired deadline probes with one request";
}

// An answer that came in before the one ahead of it can be timed below zero; that is a quick
// answer, not one that closes the window.
TEST(BatchPacer, AnAnswerTimedBelowZeroKeepsTheWindowOpen) {
  BatchPacer pacer(60s);
  const auto all = needed(200, kFull);
  std::span<const NeededChunk> rest(all);
  // The first three answers bring the batches to the read cap and open the window; only then does
  // the negative time come, so a fall in window or budget could come from nothing else.
  for (const auto took : {10ms, 10ms, 10ms, -3ms}) {
    const std::size_t n = pacer.next_batch(rest);
    pacer.answered(n, chunks_of(rest.first(n)), took);
    rest = rest.subspan(n);
  }
  EXPECT_EQ(pacer.window(), kMostInFlight);
  EXPECT_EQ(pacer.budget(), SyncCodec::MAX_MESSAGE_SIZE);
}

}  // namespace
}  // namespace vesko::sync
