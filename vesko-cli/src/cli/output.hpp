// The one way commands print. Each call writes its text whole, under a process-wide lock per
// stream, straight to the file descriptor (no stdio buffer): lines from pool threads never mix,
// log lines and command lines keep their order, and nothing is left waiting in a buffer.
//
// A failed write to standard output (a closed pipe: SIGPIPE is ignored) is remembered; the
// program entry then ends with status 1 instead of reporting success. Writes to standard error
// and log lines are best effort.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace vesko::cli {

void print_out(std::string_view text);
void print_err(std::string_view text);
// A log line to standard output; a failure loses the line and is not remembered.
void print_log_line(std::string_view line);

// The errno of the first failed command write to standard output, 0 when none failed.
int stdout_lost();

template <class... Args>
void outf(fmt::format_string<Args...> f, Args&&... args) {
  print_out(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void errf(fmt::format_string<Args...> f, Args&&... args) {
  print_err(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vesko::cli
