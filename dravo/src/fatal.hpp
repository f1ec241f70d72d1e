// Broken internal invariants stop the process with a fixed text.
#pragma once

#include <string_view>

namespace dravo {

// Writes `text` and a newline to standard error and aborts. Never returns.
[[noreturn]] void fatal(std::string_view text) noexcept;

// Stops the process with "assertion failed: <expr>" when `ok` is false.
inline void check_invariant(bool ok, std::string_view expr) noexcept {
  if (!ok) [[unlikely]] {
    fatal(expr);
  }
}

}  // namespace dravo

#define DRAVO_ASSERT(cond) \
  ::dravo::check_invariant(static_cast<bool>(cond), "assertion failed: " #cond)
