// Message buffers kept between requests, so that the pages of a large message stay mapped for
// the next one instead of being faulted in afresh. Touched only on the swarm's strand.
#pragma once

#include <cstddef>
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

}  // namespace p2p
