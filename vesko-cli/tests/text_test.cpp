#include "cli/text.hpp"

#include <gtest/gtest.h>

namespace vesko::cli {
namespace {

TEST(Text, StrictUtf8AndLossyDecoding) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\xFF"
       "b",
       false, "a" + R + "b"},
      {"\xC0\xAF", false, R + R},                  // overlong: both bytes invalid on their own
      {"\xE0\x80\xAF", false, R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", false, R + R + R},          // surrogate U+D800
      {"\xF4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
      {"\xE2\x9C", false, R},                      // truncated: one maximal subpart
      {"\xE2\x9C"
       "x",
       false, R + "x"},
      {"\xF0\x9F\x98", false, R},
      {"\x80\x80", false, R + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
  }
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"  pw  ", "pw"},
      {"\t\r\n pw\n", "pw"},
      {"\u00a0\u3000pw\u2028\u0085", "pw"},
      {"p w", "p w"},
      {"\u200bpw", "\u200bpw"},  // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
      {"\xFF ", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Text, CountsAndCutsByScalar) {
  EXPECT_EQ(scalar_count("abc"), 3u);
  EXPECT_EQ(scalar_count("\xE2\x94\x82\xE2\x94\x82"), 2u);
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
