/*
 * Checks that text is counted and cut by UTF-8 scalar rather than by byte, and how system error
 * numbers are worded.
 */
#include "cli/text.hpp"

#include <gtest/gtest.h>

namespace vesko::cli {
namespace {

TEST(Text, CountsAndCutsByScalar) {
  EXPECT_EQ(scalar_count("abc"), 3u);
  EXPECT_EQ(scalar_count("\xE2\x94\x82\xE2\x94\x82"), 2u);
  // A byte that is invalid in UTF-8 still counts as one.
  EXPECT_EQ(scalar_count("a\xFF"), 2u);
  EXPECT_EQ(scalar_prefix("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(scalar_prefix("ab", 5), "ab");
}

TEST(Text, OsErrorText) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(21), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace vesko::cli
