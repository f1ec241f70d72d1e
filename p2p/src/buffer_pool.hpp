// Message buffers kept between requests, so that the pages of a large message stay mapped for
// the next one instead of being faulted in afresh. Touched only on the swarm's strand.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "p2p/bytes.hpp"

namespace p2p {

class BufferPool {
 public:
  static constexpr std::size_t kKept = 2;
  Bytes take() {
    if (spare_.empty()) return {};
    Bytes b = std::move(spare_.back());
    spare_.pop_back();
    b.clear();
    return b;
  }
  void give_back(Bytes b) {
    if (b.capacity() > 0 && spare_.size() < kKept) spare_.push_back(std::move(b));
  }
  void clear() { spare_.clear(); }

 private:
  std::vector<Bytes> spare_;
};

// Buffers for the pieces of responses being sent, handed back when the last frame of a piece is
// written, so that each piece is made in memory that is already mapped and large enough. The
// hand-back runs wherever the piece is released; hence the lock.
class PieceBuffers : public std::enable_shared_from_this<PieceBuffers> {
 public:
  static constexpr std::size_t kKept = 8;  // two pieces in flight for each of a few answers
  Bytes take() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    Bytes b = std::move(spare_.back());
    spare_.pop_back();
    b.clear();
    return b;
  }
  // `bytes` as a piece a stream can hold; its memory comes back here once released.
  std::shared_ptr<const Bytes> hand_over(Bytes bytes) {
    return std::shared_ptr<Bytes>(new Bytes(std::move(bytes)),
                                  [pool = shared_from_this()](Bytes* b) {
                                    pool->give_back(std::move(*b));
                                    delete b;
                                  });
  }

 private:
  void give_back(Bytes b) {
    std::lock_guard lock(mutex_);
    if (b.capacity() > 0 && spare_.size() < kKept) spare_.push_back(std::move(b));
  }
  std::mutex mutex_;  // guards spare_
  std::vector<Bytes> spare_;
};

}  // namespace p2p
