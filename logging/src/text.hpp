// The few text checks the logger needs on environment values; kept private so the logging
// library depends on nothing.
#pragma once

#include <string_view>

namespace logging::detail {

bool valid_utf8(std::string_view s);
// Removes Unicode White_Space at both ends; the input must be valid UTF-8.
std::string_view trim_white_space(std::string_view s);

}  // namespace logging::detail
