// Installs the process-wide logger: filter from VESKO_LOG, colour only on a terminal and never
// with NO_COLOR, lines to standard output through the output layer.
#pragma once

#include <string>
#include <vector>

#include "logging/filter.hpp"

namespace vesko::cli {

inline constexpr const char* DEFAULT_LOG_FILTER = "vesko=info";

struct LogSetup {
  logging::Filter filter;
  bool colour = true;
  std::vector<std::string> ignored;  // "ignoring `...`: ..." lines, without line feeds
};

// From the two variables' raw values (null: unset). A filter that is not valid UTF-8 counts as
// unset; an empty one is not unset (bare ERROR). Colour is on only when standard output is a
// terminal and NO_COLOR is unset or empty.
LogSetup log_setup_from(const char* filter_var, const char* no_color_var, bool stdout_is_terminal);

// Once per process; a second call is an internal fault.
void init_logging();

}  // namespace vesko::cli
