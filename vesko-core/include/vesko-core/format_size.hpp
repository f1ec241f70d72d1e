// Byte counts for people: "{n} bytes" below 1024, else one decimal of KB, MB or GB (1024-based).
#pragma once

#include <cstdint>
#include <string>

namespace vesko::core {

std::string format_size(std::uint64_t bytes);

// A total of byte counts that stops at the largest count rather than wrapping: entries from other
// nodes may claim any size.
inline std::uint64_t add_sizes(std::uint64_t total, std::uint64_t more) {
  return more > UINT64_MAX - total ? UINT64_MAX : total + more;
}

}  // namespace vesko::core
