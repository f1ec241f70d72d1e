#include "cli/logging_setup.hpp"

#include <stdlib.h>

#include <memory>

#include "cli/output.hpp"
#include "cli/text.hpp"
#include "logging/line_sink.hpp"

namespace vesko::cli {

LogSetup log_setup_from(const char* filter_var, const char* no_color_var) {
  std::string text = DEFAULT_LOG_FILTER;
  if (filter_var && is_valid_utf8(filter_var)) text = filter_var;
  auto parsed = logging::Filter::parse(text);
  LogSetup s;
  s.filter = std::move(parsed.filter);
  s.ignored = std::move(parsed.ignored);
  s.colour = !(no_color_var && *no_color_var && is_valid_utf8(no_color_var));
  return s;
}

void init_logging() {
  LogSetup s = log_setup_from(getenv("VESKO_LOG"), getenv("NO_COLOR"));
  for (const auto& line : s.ignored) print_err(line + "\n");
  if (logging::installed()) {
    print_err("failed to set global default subscriber\n");
    abort();
  }
  logging::install(std::make_shared<logging::LineSink>(
      std::move(s.filter), s.colour, [](std::string_view line) { print_log_line(line); }));
}

}  // namespace vesko::cli
