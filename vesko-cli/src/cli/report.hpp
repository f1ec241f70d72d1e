// The error report: the only place a command's error reaches the user.
#pragma once

#include <string>

#include "cli/command_error.hpp"

namespace vesko::cli {

// "Error: <message>\n", or with causes "Error: m\n\nCaused by:\n    <cause>\n" (one cause, every
// line indented by four) or numbered "    0: a\n    1: b\n" (further lines indented by seven).
std::string format_report(const CommandError& error);

}  // namespace vesko::cli
