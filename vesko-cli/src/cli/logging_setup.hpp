// Installs the process-wide logger: filter from VESKO_LOG, colour unless NO_COLOR, lines to
// standard output through the output layer.
#pragma once

namespace vesko::cli {

inline constexpr const char* DEFAULT_LOG_FILTER = "vesko=info";

// Once per process; a second call is an internal fault.
void init_logging();

}  // namespace vesko::cli
