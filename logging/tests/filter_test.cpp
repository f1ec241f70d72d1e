#include "logging/filter.hpp"

#include <gtest/gtest.h>

namespace logging {
namespace {

using L = Level;

struct Probe {
  std::string_view target;
  Level level;
  bool passes;
};

struct FilterCase {
  std::string_view text;
  std::vector<Probe> probes;
  std::vector<std::string> ignored;
};

TEST(Filter, ParsesAndResolvesDirectives) {
  const std::vector<FilterCase> cases = {
      // The default: the program's own targets at INFO, nothing of the engine.
      {"vesko=info",
       {{"vesko::cli::backup", L::Warn, true},
        {"vesko_sync::sync", L::Info, true},
        {"vesko_sync::network", L::Debug, false},
        {"dravo::pagecache::iobuf", L::Error, false},
        {"veskoX", L::Info, true},  // a raw character prefix, not a path segment
        {"vesk", L::Error, false}},
       {}},
      // Empty text, only commas, only white space: bare ERROR for every target.
      {"", {{"dravo::tree", L::Error, true}, {"vesko::cli::backup", L::Warn, false}}, {}},
      {" , ,, ", {{"anything", L::Error, true}, {"anything", L::Warn, false}}, {}},
      // A bad piece is reported and skipped; the good one stays.
      {"vesko=debug,vesko=verbose",
       {{"vesko::cli::backup", L::Debug, true}, {"vesko::cli::backup", L::Trace, false}},
       {"ignoring `vesko=verbose`: invalid level `verbose`, expected one of trace, debug, info, "
        "warn, error, off"}},
      // Only bad pieces: like empty.
      {"verbose",
       {{"x", L::Error, true}, {"x", L::Warn, false}},
       {"ignoring `verbose`: invalid level `verbose`, expected one of trace, debug, info, warn, "
        "error, off"}},
      {"=info", {{"x", L::Error, true}}, {"ignoring `=info`: missing target before `=`"}},
      // Level words in any case; the target keeps its case.
      {"vesko=INFO", {{"vesko::x", L::Info, true}, {"vesko::x", L::Debug, false}}, {}},
      {"VESKO=trace", {{"vesko::x", L::Error, false}, {"VESKO::x", L::Trace, true}}, {}},
      {"off", {{"x", L::Error, false}}, {}},
      {"vesko=off", {{"vesko::x", L::Error, false}, {"dravo", L::Error, false}}, {}},
      // Pieces are trimmed; empty pieces skipped.
      {" vesko=info ,, ", {{"vesko::x", L::Info, true}, {"vesko::x", L::Debug, false}}, {}},
      {"\u00a0dravo=trace\u3000", {{"dravo::pagecache", L::Trace, true}}, {}},
      // A bare level covers everything a longer target does not.
      {"warn,vesko=debug",
       {{"vesko::x", L::Debug, true}, {"dravo::x", L::Warn, true}, {"dravo::x", L::Info, false}},
       {}},
      // The longest matching target wins, whatever the order.
      {"vesko_sync=error,vesko=trace",
       {{"vesko_sync::sync", L::Warn, false}, {"vesko::cli", L::Trace, true}},
       {}},
      {"vesko=trace,vesko_sync=off", {{"vesko_sync::sync", L::Error, false}}, {}},
      // For the same target the last directive wins.
      {"vesko=trace,vesko=warn", {{"vesko::x", L::Info, false}, {"vesko::x", L::Warn, true}}, {}},
      {"vesko=warn,vesko=trace", {{"vesko::x", L::Trace, true}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto parsed = Filter::parse(c.text);
    EXPECT_EQ(parsed.ignored, c.ignored);
    for (const auto& p : c.probes) {
      EXPECT_EQ(parsed.filter.enabled(p.target, p.level), p.passes)
          << p.target << " at " << static_cast<int>(p.level);
    }
  }
}

TEST(Filter, MaxVerbosityBoundsEveryTarget) {
  EXPECT_EQ(Filter::parse("vesko=info").filter.max_verbosity(), 3);
  EXPECT_EQ(Filter::parse("").filter.max_verbosity(), 1);
  EXPECT_EQ(Filter::parse("off").filter.max_verbosity(), 0);
  EXPECT_EQ(Filter::parse("vesko=info,dravo=trace").filter.max_verbosity(), 5);
  EXPECT_EQ(Filter::parse("vesko=trace,vesko=info").filter.max_verbosity(), 3);
}

}  // namespace
}  // namespace logging
