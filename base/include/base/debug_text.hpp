// The quoted form in which debug texts (log lines, error debug forms) show a string.
#pragma once

#include <string>
#include <string_view>

namespace base {

// "text" with backslash, double quote, line breaks, tabs, NUL and other control bytes escaped
// (control bytes as \u{hex}); every other byte as it is.
std::string debug_quoted(std::string_view text);

}  // namespace base
