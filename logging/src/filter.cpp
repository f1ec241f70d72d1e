/*
 * Turns filter text into directives and answers whether an event passes. Parsing cuts the text
 * into pieces and collects the good ones, and the constructor removes duplicate targets and sorts
 * by target length. Lookups depend on that order, as they stop at the first directive that
 * matches.
 */
#include "logging/filter.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace logging {
namespace {

// Folds only a, and only ASCII letters, so b must already be lower case: "WARN" matches "warn",
// but not the other way round.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Splits at the first `=`, so "a=b=info" has the level word "b=info" and is refused. Spaces around
// `=` are not trimmed, so "a= info" fails too.
std::optional<Directive> parse_piece(std::string_view piece, std::string& reason) {
  std::string_view target;
  std::string_view word = piece;
  if (auto eq = piece.find('='); eq != std::string_view::npos) {
    target = piece.substr(0, eq);
    word = piece.substr(eq + 1);
    if (target.empty()) {
      reason = "missing target before `=`";
      return std::nullopt;
    }
  }
  std::optional<Level> level;
  if (!parse_level(word, level)) {
    reason = "invalid level `" + std::string(word) +
             "`, expected one of trace, debug, info, warn, error, off";
    return std::nullopt;
  }
  return Directive{std::string(target), level};
}

}  // namespace

bool parse_level(std::string_view word, std::optional<Level>& out) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : kLevels)
    if (iequals(word, name)) {
      out = level;
      return true;
    }
  // "off" succeeds with an empty level; on failure out is left untouched.
  if (!iequals(word, "off")) return false;
  out.reset();
  return true;
}

Filter::Filter(std::vector<Directive> directives) {
  // Later directives override earlier ones for the same target.
  for (auto& d : directives) {
    auto same = std::find_if(directives_.begin(), directives_.end(),
                             [&](const Directive& e) { return e.target == d.target; });
    if (same != directives_.end())
      same->level = d.level;
    else
      directives_.push_back(std::move(d));
  }
  // Targets are unique here, and two different targets of equal length cannot both begin the same
  // text, so ties never affect a lookup.
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const auto& a, const auto& b) { return a.target.size() > b.target.size(); });
}

Filter::Parsed Filter::parse(std::string_view text) {
  Parsed out;
  std::vector<Directive> directives;
  std::size_t start = 0;
  // <= lets start equal the size, where substr is still valid: "info," ends with an empty piece at
  // 5, then start becomes 6 and the loop stops.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = base::trim_white_space(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    std::string reason;
    if (auto d = parse_piece(piece, reason))
      directives.push_back(std::move(*d));
    else
      out.ignored.push_back("ignoring `" + std::string(piece) + "`: " + reason);
  }
  // "off" counts as a directive, so it does not trigger this fallback.
  if (directives.empty()) directives.push_back(Directive{"", Level::Error});
  out.filter = Filter(std::move(directives));
  return out;
}

bool Filter::enabled(std::string_view target, Level level) const {
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    // The first match decides even when it refuses: with "info,dravo=off", "dravo::tree" is
    // silenced and never reaches the bare level.
    return d.level && static_cast<int>(level) <= static_cast<int>(*d.level);
  }
  return false;
}

int Filter::max_verbosity() const {
  int max = 0;
  for (const auto& d : directives_)
    if (d.level) max = std::max(max, static_cast<int>(*d.level));
  return max;
}

}  // namespace logging
