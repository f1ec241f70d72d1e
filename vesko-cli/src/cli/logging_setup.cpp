/*
 * Turns two environment variables and the kind of standard output into logger settings, then
 * installs the logger. log_setup_from works from its arguments alone, so it can be called without
 * touching the environment; async_main calls init_logging before it parses the command line.
 */
#include "cli/logging_setup.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "cli/output.hpp"
#include "cli/text.hpp"
#include "logging/line_sink.hpp"

namespace vesko::cli {

LogSetup log_setup_from(const char* filter_var, const char* no_color_var, bool stdout_is_terminal) {
  std::string text = DEFAULT_LOG_FILTER;
  if (filter_var && is_utf8(filter_var)) text = filter_var;
  auto parsed = logging::Filter::parse(text);
  LogSetup s;
  s.filter = std::move(parsed.filter);
  s.ignored = std::move(parsed.ignored);
  // Escape codes in a file or a pipe would only garble what reads it.
  s.colour = stdout_is_terminal && !(no_color_var && *no_color_var);
  return s;
}

void init_logging() {
  LogSetup s = log_setup_from(getenv("VESKO_LOG"), getenv("NO_COLOR"), isatty(STDOUT_FILENO) == 1);
  // Rejected filter parts go straight to standard error, as no logger is installed yet.
  for (const auto& line : s.ignored) print_err(line + "\n");
  if (logging::installed()) {
    print_err("failed to set global default subscriber\n");
    abort();
  }
  logging::install(std::make_shared<logging::LineSink>(
      std::move(s.filter), s.colour, [](std::string_view line) { print_log_line(line); }));
}

}  // namespace vesko::cli
