// UTF-8 as every library reads it: well formed means no overlong forms, no surrogates and nothing
// above U+10FFFF. Where text is shown or keyed lossily, each maximal invalid subpart (the longest
// start of a sequence that could still have been valid) becomes one U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// One step through a text: a scalar, or the invalid subpart that stands in its place.
struct Utf8Step {
  std::size_t length;  // bytes consumed, at least 1
  bool valid;
  char32_t scalar;  // U+FFFD when not valid
};

// The step at text[at]; at must be below text.size().
Utf8Step decode_utf8(std::string_view text, std::size_t at);

// Length (1..4) of the well-formed sequence that starts text, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Valid sequences as they are, each invalid subpart one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Removes Unicode White_Space (not just ASCII) at both ends; invalid bytes count as non-space.
std::string_view trim_white_space(std::string_view text);

}  // namespace base
