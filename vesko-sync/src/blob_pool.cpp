/*
 * Hands out byte buffers given back earlier, the latest first, so that their capacity is reused; a
 * mutex guards the list.
 */
#include "vesko-sync/blob_pool.hpp"

namespace vesko::sync {

std::vector<std::uint8_t> BlobPool::take() {
  std::vector<std::uint8_t> out;
  {
    const std::lock_guard lock(mutex_);
    if (spare_.empty()) return out;
    out = std::move(spare_.back());
    spare_.pop_back();
  }
  // Drops the old contents but keeps the capacity.
  out.clear();
  return out;
}

void BlobPool::give_back(std::vector<std::uint8_t> buffer) {
  if (buffer.capacity() == 0) return;
  const std::lock_guard lock(mutex_);
  if (spare_.size() < keep_) spare_.push_back(std::move(buffer));
}

std::size_t BlobPool::held() const {
  const std::lock_guard lock(mutex_);
  return spare_.size();
}

}  // namespace vesko::sync
