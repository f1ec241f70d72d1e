// Buffers kept between uses, so that the pages of a large message, piece or blob stay mapped for
// the next one instead of being faulted in afresh. Holds at most `keep`; thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "p2p/bytes.hpp"

namespace p2p {

class BufferPool {
 public:
  explicit BufferPool(std::size_t keep) : keep_(keep) {}
  // An empty buffer, with the memory of an earlier one where one was given back.
  Bytes take() {
    Bytes out = take_as_given();
    out.clear();
    return out;
  }
  // The same with the size it was given back with, its bytes left as they were: for a reader
  // that writes before it reads and would otherwise clear the memory again as it grows it.
  Bytes take_as_given() {
    const std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    Bytes out = std::move(spare_.back());
    spare_.pop_back();
    return out;
  }
  // Keeps the buffer's memory for a later take() while fewer than `keep` are held; drops it
  // otherwise.
  void give_back(Bytes buffer) {
    if (buffer.capacity() == 0) return;
    const std::lock_guard lock(mutex_);
    if (spare_.size() < keep_) spare_.push_back(std::move(buffer));
  }
  std::size_t held() const {
    const std::lock_guard lock(mutex_);
    return spare_.size();
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    spare_.clear();
  }

 private:
  const std::size_t keep_;
  mutable std::mutex mutex_;  // guards spare_
  std::vector<Bytes> spare_;
};

// `bytes` as a buffer that may be shared and released on any thread; its memory goes back to
// `pool` once the last holder lets go.
inline std::shared_ptr<const Bytes> lend(const std::shared_ptr<BufferPool>& pool, Bytes bytes) {
  return std::shared_ptr<Bytes>(new Bytes(std::move(bytes)), [pool](Bytes* b) {
    pool->give_back(std::move(*b));
    delete b;
  });
}

}  // namespace p2p
