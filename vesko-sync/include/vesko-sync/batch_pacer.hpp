// How many of the needed chunks the next GetChunks asks for. A batch is sized by how fast the
// answers so far arrived, so that each answer takes about a sixth of the request deadline on
// any link: a slow link gets small batches, a fast one grows them to the read cap. A deadline
// that expires makes the next batch a single chunk, and the batches grow back to at most half of
// the one that failed; only a single chunk that cannot arrive within the deadline ends the sync,
// so a peer that stops answering costs two deadlines. A peer whose answers arrive below the floor
// rate is left instead of being waited for batch after batch.
//
// Once batches stopped growing and answers come quickly, a few requests may be in flight at once
// (window()): the peer prepares the next answer while this one crosses the link and the one
// before is stored. Each answer is then timed from when the link was free for it, so a request
// waiting behind others is not mistaken for a slow link; the window keeps the wait of the last
// one in flight well inside its deadline.
//
// Sizes are counted in the bound of the answer's JSON (chunk_json_bound), the same measure the
// answering side uses for its cap. Not thread-safe; one per sync with one peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

#include "vesko-sync/fetch_plan.hpp"
#include "vesko-sync/messages.hpp"

namespace vesko::sync {

// An answer slower than this (in answer JSON per second) that also overran its time is the
// peer holding the store, not a link: a 1 MiB chunk arrives at it within the 60 s deadline.
inline constexpr std::size_t kSlowestAnswerRate = 64 * 1024;
// The most GetChunks requests in flight to one peer: at most this many answer budgets of memory.
inline constexpr std::size_t kMostInFlight = 4;

class BatchPacer {
 public:
  explicit BatchPacer(std::chrono::milliseconds request_deadline);

  // The length of the next batch taken from the front of `rest`: at least one when `rest` is
  // not empty, at most CHUNK_BATCH_SIZE, and within the current budget by the planned sizes.
  std::size_t next_batch(std::span<const NeededChunk> rest) const;

  enum class Verdict { go_on, too_slow };
  // How many requests may be in flight now: one while batches still grow or after a deadline
  // expired, kMostInFlight once they are settled and the last answer took a small share of the
  // target.
  std::size_t window() const;

  // The answer to a batch of `asked` chunks, which held the link for `took`.
  Verdict answered(std::size_t asked, const std::vector<ChunkData>& chunks,
                   std::chrono::nanoseconds took);
  // The request for `asked` chunks ran out of time. False when it was a single chunk: nothing
  // smaller can be asked.
  bool timed_out(std::size_t asked);

  std::size_t budget() const { return budget_; }
  std::chrono::nanoseconds target() const { return target_; }

 private:
  std::chrono::nanoseconds target_;
  std::size_t budget_;
  std::size_t count_cap_ = CHUNK_BATCH_SIZE;
  // Half of the smallest batch that ran out of time: the count grows back no further.
  std::size_t count_ceiling_ = CHUNK_BATCH_SIZE;
  // The largest chunk that arrived so far, by its bound: planned sizes are the peer's claims,
  // and a claim larger than anything it sent must not shrink batches to one chunk.
  std::size_t largest_seen_ = 0;
  std::chrono::nanoseconds last_took_{0};
  bool answered_ = false;
};

}  // namespace vesko::sync
