// The program's log sink: a filter, the one-line format, and a writer that receives each
// finished line whole (the caller decides where it goes and what a failed write means).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "logging/filter.hpp"
#include "logging/log.hpp"

namespace logging {

struct Timestamp {
  std::int64_t seconds = 0;  // since the Unix epoch
  std::uint32_t micros = 0;  // 0..999999, truncated
  static Timestamp now();
};

// "2025-03-01T09:05:07.000123Z  INFO target: message\n"; with colour the timestamp is dimmed
// and the level coloured by severity.
std::string format_line(Timestamp ts, Level level, std::string_view target,
                        std::string_view message, bool colour);

class LineSink final : public Sink {
 public:
  using Writer = std::function<void(std::string_view line)>;

  LineSink(Filter filter, bool colour, Writer writer)
      : filter_(std::move(filter)), colour_(colour), writer_(std::move(writer)) {}

  bool enabled(std::string_view target, Level level) const override {
    return filter_.enabled(target, level);
  }
  void write(std::string_view target, Level level, std::string_view message) override;
  int max_verbosity() const override { return filter_.max_verbosity(); }

 private:
  Filter filter_;
  bool colour_;
  Writer writer_;
};

}  // namespace logging
