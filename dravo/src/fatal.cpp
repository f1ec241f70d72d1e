#include "fatal.hpp"

#include <unistd.h>

#include <cstdlib>

namespace dravo {

void fatal(std::string_view text) noexcept {
  // Plain write(2): nothing here may allocate or lock, the process may be in any state.
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  [[maybe_unused]] ssize_t nl = ::write(STDERR_FILENO, "\n", 1);
  std::abort();
}

}  // namespace dravo
