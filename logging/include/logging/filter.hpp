// Which events pass: a list of directives, each a bare level (every target) or `target=level`
// (every target that begins with that text, character by character). An event no directive
// covers is dropped.
//
// When several directives cover an event, the one with the longest target wins (a bare level
// counts as the empty target); for the same target the last one written wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace logging {

struct Directive {
  std::string target;          // empty: every target
  std::optional<Level> level;  // none: "off"
};

// Parses "trace", "debug", "info", "warn", "error" or "off" (`out` empty) in any case; false when
// the word is none of these.
bool parse_level(std::string_view word, std::optional<Level>& out);

class Filter {
 public:
  struct Parsed;

  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  // Splits at ",", trims white space, skips empty pieces. Each piece that does not parse is
  // dropped and described by one "ignoring `<piece>`: <reason>" text. With no directive left the
  // filter is the bare level ERROR.
  static Parsed parse(std::string_view text);

  bool enabled(std::string_view target, Level level) const;
  // The most verbose level any target passes, 0 when none does.
  int max_verbosity() const;

 private:
  std::vector<Directive> directives_;  // longest target first, one per target
};

struct Filter::Parsed {
  Filter filter;
  std::vector<std::string> ignored;  // each without a line feed
};

}  // namespace logging
