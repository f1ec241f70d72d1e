// Blob buffers passed from the encoder of one Chunks answer back to the reader of the next, so
// that a serving node maps the memory of a chunk once rather than faulting in a fresh megabyte
// for every chunk it sends. Holds at most `keep` buffers; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vesko::sync {

class BlobPool {
 public:
  explicit BlobPool(std::size_t keep) : keep_(keep) {}
  // An empty buffer, with the memory of an earlier blob where one was given back.
  std::vector<std::uint8_t> take();
  // Keeps the buffer's memory for a later take() while fewer than `keep` are held; drops it
  // otherwise.
  void give_back(std::vector<std::uint8_t> buffer);
  std::size_t held() const;

 private:
  const std::size_t keep_;
  mutable std::mutex mutex_;  // guards spare_
  std::vector<std::vector<std::uint8_t>> spare_;
};

}  // namespace vesko::sync
