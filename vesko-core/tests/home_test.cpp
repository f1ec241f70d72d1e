/*
 * Checks how the home folder is chosen, first as a pure function over given values and then
 * through the real environment.
 */
#include "vesko-core/home.hpp"

#include <gtest/gtest.h>

#include "home_rules.hpp"
#include "support/temp_home.hpp"

namespace vesko::core {
namespace {

using testing::ScopedEnv;

TEST(HomeDirTest, Rules) {
  // The order is VESKO_HOME, then HOME, then the password entry, then a relative ".vesko". An
  // empty or non-UTF-8 VESKO_HOME counts as not set, and so does an empty HOME. VESKO_HOME is used
  // as it stands, while the others get "/.vesko" added.
  const struct {
    const char* vesko_home;
    const char* home;
    const char* passwd_dir;
    const char* expected;
  } cases[] = {
      {"/srv/v", "/home/u", "/home/pw", "/srv/v"},
      {"rel/dir", "/home/u", nullptr, "rel/dir"},
      {"", "/home/u", nullptr, "/home/u/.vesko"},
      {"", nullptr, nullptr, ".vesko"},
      {"/bad\xff", "/home/u", nullptr, "/home/u/.vesko"},
      {nullptr, "/home/u", "/home/pw", "/home/u/.vesko"},
      {nullptr, "", "/home/pw", "/home/pw/.vesko"},
      {nullptr, nullptr, "/home/pw", "/home/pw/.vesko"},
      {nullptr, nullptr, "", ".vesko"},
      {nullptr, nullptr, nullptr, ".vesko"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(detail::resolve_home(c.vesko_home, c.home, c.passwd_dir),
              std::filesystem::path(c.expected));
  }
}

// A value cached from the first call would fail here, because the variable changes between calls
// in one process.
TEST(HomeDirTest, ReadsTheEnvironmentAtEveryCall) {
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv v("VESKO_HOME", "/srv/one");
    EXPECT_EQ(home_dir(), "/srv/one");
    EXPECT_EQ(keyfile_path(), "/srv/one/keyfile");
  }
  {
    ScopedEnv v("VESKO_HOME", "/srv/\xfe");
    EXPECT_EQ(home_dir(), "/home/u/.vesko");
  }
  ScopedEnv v("VESKO_HOME", nullptr);
  EXPECT_EQ(home_dir(), "/home/u/.vesko");
}

}  // namespace
}  // namespace vesko::core
