// Text rules the commands share: strict UTF-8, lossy display of raw bytes, Unicode white-space
// trimming and counting by scalar values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesko::cli {

// Rejects overlong forms, surrogates and values above U+10FFFF.
bool is_utf8(std::string_view bytes);

// Each maximal invalid subsequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Outside text (file names, paths, configuration texts) as the terminal may show it: lossy, then
// every control character replaced, the one printable form the sync output uses too.
std::string shown_text(std::string_view bytes);

// Removes Unicode White_Space (not just ASCII) at both ends. Invalid bytes count as non-space.
std::string_view trim_white_space(std::string_view text);

// Number of scalar values; an invalid byte counts as one.
std::size_t scalar_count(std::string_view text);

// The first `n` scalar values, never splitting a sequence.
std::string_view scalar_prefix(std::string_view text, std::size_t n);

// strerror in the C locale followed by " (os error N)".
std::string os_error_text(int err);

}  // namespace vesko::cli
