// Counted byte buffer: one allocation holding a 64-bit reference count directly followed by the
// bytes, 8 + len rounded up to 8, aligned to 8. The bytes never change after creation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace dravo::arc {

struct Header {
  std::atomic<std::uint64_t> count;
  std::uint8_t* bytes() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
};
static_assert(sizeof(Header) == 8);

// A new buffer with count 1 holding a copy of `bytes`.
Header* make(std::span<const std::uint8_t> bytes) noexcept;
// A new buffer with count 1 and `len` bytes for the caller to fill before sharing it.
Header* make_uninit(std::size_t len) noexcept;
void retain(Header* h) noexcept;
// Frees the buffer when this removes the last count.
void release(Header* h) noexcept;

// Buffers made minus buffers freed on the calling thread, for leak checks in single-threaded tests.
std::int64_t live_buffers() noexcept;

}  // namespace dravo::arc
