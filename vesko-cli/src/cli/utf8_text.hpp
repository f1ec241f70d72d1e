// Unicode scalars of a text, for matching that counts characters rather than bytes.
#pragma once

#include <string>
#include <string_view>

namespace vesko::cli {

// Each maximal invalid subsequence decodes to one U+FFFD, as lossy_utf8 (text.hpp) replaces it.
std::u32string utf8_scalars(std::string_view bytes);

}  // namespace vesko::cli
