// Pieces of the one-line debug texts that log lines and error texts embed.
#pragma once

#include <string>
#include <string_view>

namespace vesko::core {

// A text in double quotes; quote and backslash escaped, control characters as backslash escapes
// (\n, \r, \t, \0, else \u{1b}).
std::string debug_quote(std::string_view text);

}  // namespace vesko::core
