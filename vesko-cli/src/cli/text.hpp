// Text rules the commands share: strict UTF-8, lossy display of raw bytes, Unicode white-space
// trimming and counting by scalar values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace vesko::cli {

// Strict UTF-8, the lossy form (each maximal invalid subsequence one U+FFFD) and Unicode
// White_Space trimming are base's.
using base::is_valid_utf8;
using base::lossy_utf8;
using base::trim_white_space;

// Each maximal invalid subsequence decodes to one U+FFFD, as lossy_utf8 replaces it.
std::u32string utf8_scalars(std::string_view bytes);

// Outside text (file names, paths, configuration texts) as the terminal may show it: lossy, then
// every control character replaced, the one printable form the sync output uses too.
std::string shown_text(std::string_view bytes);

// Number of scalar values; an invalid byte counts as one.
std::size_t scalar_count(std::string_view text);

// The first `n` scalar values, never splitting a sequence.
std::string_view scalar_prefix(std::string_view text, std::size_t n);

// strerror in the C locale followed by " (os error N)".
std::string os_error_text(int err);

}  // namespace vesko::cli
