// Helpers for debug texts: quoted, escaped strings in the engine's fixed debug style.
#pragma once

#include <string>
#include <string_view>

namespace dravo {

// "text" with backslash, double quote, line breaks, tabs and other control bytes escaped.
std::string debug_quoted(std::string_view text);

}  // namespace dravo
