/*
 * Turns one log call into one finished line of text. LineSink::write stamps the call with the
 * current time, format_line builds the whole line with its newline, and the writer callback gets
 * it in a single call. The filter is not consulted on this path, so enabled() has to be asked
 * before.
 */
#include "logging/line_sink.hpp"

#include <time.h>

namespace logging {
namespace {

// Shorter names are padded on the left to five characters, so that targets start in the same
// column.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?????";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

Timestamp Timestamp::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{static_cast<std::int64_t>(ts.tv_sec),
                   static_cast<std::uint32_t>(ts.tv_nsec / 1000)};
}

std::string format_line(Timestamp ts, Level level, std::string_view target,
                        std::string_view message, bool colour) {
  time_t secs = static_cast<time_t>(ts.seconds);
  tm utc{};
  // The reentrant form fills a local struct, so threads formatting at once share no buffer.
  gmtime_r(&secs, &utc);
  // tm_year counts from 1900 and tm_mon from 0: 125 and 2 print as 2025-03.
  std::string stamp =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ts.micros);
  std::string line;
  // Colour codes, level, separators and newline take 27 bytes at most, so 32 spares the appends a
  // reallocation.
  line.reserve(stamp.size() + target.size() + message.size() + 32);
  if (colour) {
    line.append(kDim).append(stamp).append(kReset).append(" ");
    line.append(level_colour(level)).append(level_text(level)).append(kReset);
  } else {
    line.append(stamp).append(" ").append(level_text(level));
  }
  line.append(" ").append(target).append(": ").append(message).append("\n");
  return line;
}

void LineSink::write(std::string_view target, Level level, std::string_view message) {
  writer_(format_line(Timestamp::now(), level, target, message, colour_));
}

}  // namespace logging
