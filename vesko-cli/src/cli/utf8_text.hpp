// Text forms of file-system names: paths are bytes, the index and the exclude patterns work on
// UTF-8 text, so every invalid sequence becomes U+FFFD (one per maximal invalid subpart).
#pragma once

#include <string>
#include <string_view>

namespace vesko::cli {

std::string utf8_lossy(std::string_view bytes);

// Unicode scalar values of a text; invalid sequences decode to U+FFFD as in utf8_lossy.
std::u32string utf8_scalars(std::string_view bytes);

// The number of scalars utf8_scalars would give.
std::size_t utf8_length(std::string_view bytes);

// The first n scalars, never splitting a sequence.
std::string_view utf8_prefix(std::string_view bytes, std::size_t n);

}  // namespace vesko::cli
