#include "cli/logging_setup.hpp"

#include <gtest/gtest.h>

namespace vesko::cli {
namespace {

using logging::Level;

TEST(LoggingSetup, FilterAndColourFromEnvironment) {
  struct Case {
    const char* filter;
    const char* no_color;
    bool terminal;
    bool backup_warn, sync_info, network_debug, dravo_error, backup_debug;
    bool colour;
    std::size_t ignored;
  };
  const std::vector<Case> cases = {
      // unset: the default filter
      {nullptr, nullptr, true, true, true, false, false, false, true, 0},
      // not valid UTF-8: also the default
      {"\xFF", nullptr, true, true, true, false, false, false, true, 0},
      // empty is not unset: ERROR everywhere
      {"", nullptr, true, false, false, false, true, false, true, 0},
      {"vesko=debug,vesko=verbose", nullptr, true, true, true, true, false, true, true, 1},
      {"dravo=trace", "1", true, false, false, false, true, false, false, 0},
      // NO_COLOR empty: colour stays on a terminal; any other value turns it off
      {nullptr, "", true, true, true, false, false, false, true, 0},
      {nullptr, "\xFF", true, true, true, false, false, false, false, 0},
      // not a terminal: never colour
      {nullptr, nullptr, false, true, true, false, false, false, false, 0},
      {nullptr, "", false, true, true, false, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter ? c.filter : "(unset)");
    SCOPED_TRACE(c.terminal ? "terminal" : "pipe");
    LogSetup s = log_setup_from(c.filter, c.no_color, c.terminal);
    EXPECT_EQ(s.filter.enabled("vesko::cli::backup", Level::Warn), c.backup_warn);
    EXPECT_EQ(s.filter.enabled("vesko_sync::sync", Level::Info), c.sync_info);
    EXPECT_EQ(s.filter.enabled("vesko_sync::network", Level::Debug), c.network_debug);
    EXPECT_EQ(s.filter.enabled("dravo::pagecache", Level::Error), c.dravo_error);
    EXPECT_EQ(s.filter.enabled("vesko::cli::backup", Level::Debug), c.backup_debug);
    EXPECT_EQ(s.colour, c.colour);
    EXPECT_EQ(s.ignored.size(), c.ignored);
  }
}

}  // namespace
}  // namespace vesko::cli
