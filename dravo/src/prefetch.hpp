// Cache-line hints for reads a caller knows it is about to make. Hints only: nothing is read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dravo {

// Asks for every cache line that [first, first + count) touches.
template <class T>
void prefetch_span(const T* first, std::size_t count) noexcept {
  constexpr std::uintptr_t kLine = 64;
  const auto begin = reinterpret_cast<std::uintptr_t>(first);
  const std::uintptr_t end = begin + count * sizeof(T);
  for (std::uintptr_t at = begin & ~(kLine - 1); at < end; at += kLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(at));
  }
}

}  // namespace dravo
