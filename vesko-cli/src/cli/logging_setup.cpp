#include "cli/logging_setup.hpp"

#include <stdlib.h>

#include <memory>
#include <string>

#include "cli/output.hpp"
#include "cli/text.hpp"
#include "logging/line_sink.hpp"

namespace vesko::cli {

void init_logging() {
  const char* raw = getenv("VESKO_LOG");
  std::string text = DEFAULT_LOG_FILTER;
  if (raw && is_utf8(raw)) text = raw;  // set but empty is not unset: bare ERROR
  auto parsed = logging::Filter::parse(text);
  for (const auto& line : parsed.ignored) print_err(line + "\n");

  const char* no_color = getenv("NO_COLOR");
  bool colour = !(no_color && *no_color && is_utf8(no_color));

  if (logging::installed()) {
    print_err("failed to set global default subscriber\n");
    abort();
  }
  logging::install(std::make_shared<logging::LineSink>(std::move(parsed.filter), colour,
                                                       [](std::string_view line) { print_log_line(line); }));
}

}  // namespace vesko::cli
