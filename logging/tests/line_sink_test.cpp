/*
 * Checks the exact text of formatted lines, then the path from the logging macros through an
 * installed sink to its writer. Fixed timestamps allow whole-line comparison; where the real clock
 * is used, only the shape or the part after the timestamp is compared. The sink test changes the
 * process-wide current sink, so it uninstalls it before returning.
 */
#include "logging/line_sink.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace logging {
namespace {

TEST(LineFormat, PlainLines) {
  // 2025-03-01T09:05:07Z
  const Timestamp ts{1740819907, 123};
  struct Case {
    Level level;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Level::Trace, "2025-03-01T09:05:07.000123Z TRACE t::x: m\n"},
      {Level::Debug, "2025-03-01T09:05:07.000123Z DEBUG t::x: m\n"},
      {Level::Info, "2025-03-01T09:05:07.000123Z  INFO t::x: m\n"},
      {Level::Warn, "2025-03-01T09:05:07.000123Z  WARN t::x: m\n"},
      {Level::Error, "2025-03-01T09:05:07.000123Z ERROR t::x: m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line(ts, c.level, "t::x", "m", false), c.expected);
  // Covers the epoch, the largest microsecond value and an empty message, which still keeps the
  // colon, space and newline.
  EXPECT_EQ(format_line({0, 999999}, Level::Info, "a", "", false),
            "1970-01-01T00:00:00.999999Z  INFO a: \n");
}

TEST(LineFormat, ColourDimsTimestampAndColoursLevel) {
  const Timestamp ts{1740819907, 5};
  EXPECT_EQ(format_line(ts, Level::Info, "v", "hi", true),
            "\x1b[2m2025-03-01T09:05:07.000005Z\x1b[0m \x1b[32m INFO\x1b[0m v: hi\n");
  EXPECT_NE(format_line(ts, Level::Error, "v", "", true).find("\x1b[31mERROR\x1b[0m"),
            std::string::npos);
  EXPECT_NE(format_line(ts, Level::Warn, "v", "", true).find("\x1b[33m WARN"), std::string::npos);
  EXPECT_NE(format_line(ts, Level::Debug, "v", "", true).find("\x1b[34mDEBUG"), std::string::npos);
  EXPECT_NE(format_line(ts, Level::Trace, "v", "", true).find("\x1b[35mTRACE"), std::string::npos);
}

TEST(LineFormat, NowHasTheTimestampShape) {
  auto line = format_line(Timestamp::now(), Level::Info, "vesko", "x", false);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vesko: x\n)")));
}

TEST(LineSink, InstalledSinkFiltersBeforeFormatting) {
  // The writer holds a reference to this vector, so no line may reach the sink once the test has
  // returned.
  std::vector<std::string> lines;
  auto sink = std::make_shared<LineSink>(Filter::parse("vesko=info").filter, false,
                                         [&](std::string_view l) { lines.emplace_back(l); });
  install(sink);
  int formatted = 0;
  // Passed as a macro argument, it counts how often arguments are really evaluated.
  auto counted = [&] {
    ++formatted;
    return 1;
  };
  LOG_INFO("vesko::cli::backup", "kept {}", counted());
  LOG_TRACE("dravo::tree", "dropped {}", counted());
  LOG_DEBUG("vesko_sync::network", "dropped {}", counted());
  LOG_WARN("vesko_sync::sync", "kept too");
  // Clears the current sink, but the list of owners keeps the object and its callback alive.
  install(nullptr);
  LOG_ERROR("vesko", "nothing installed {}", counted());
  // Only the INFO call evaluates counted(): TRACE and DEBUG exceed the filter, and the ERROR call
  // finds no sink.
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" INFO vesko::cli::backup: kept 1\n"), std::string::npos);
  EXPECT_NE(lines[1].find(" WARN vesko_sync::sync: kept too\n"), std::string::npos);
}

}  // namespace
}  // namespace logging
