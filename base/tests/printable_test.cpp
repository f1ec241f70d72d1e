#include "base/printable.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PrintableText, ReplacesOnlyControlCharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"desk", "desk"},
      {"", ""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // An escape sequence loses its ESC: clear screen, cursor move, an OSC title ended by BEL.
      {"\x1b[2Jx", "\xEF\xBF\xBD[2Jx"},
      {"\x1b[1;1H", "\xEF\xBF\xBD[1;1H"},
      {"\x1b]0;t\x07", "\xEF\xBF\xBD]0;t\xEF\xBF\xBD"},
      {"a\nb\tc\x7f",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c\xEF\xBF\xBD"},
      {"\r\x08", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      // C1: CSI (U+009B) and NEL (U+0085), first and last of the range; U+00A0 is no control.
      {"\xc2\x9b"
       "31m \xc2\x85 \xc2\xa0",
       "\xEF\xBF\xBD"
       "31m \xEF\xBF\xBD \xc2\xa0"},
      {"\xc2\x80\xc2\x9f", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Bytes that are not UTF-8 pass through, a lone lead byte at the end included.
      {"end\xc2", "end\xc2"},
      {"\xff\xfe", "\xff\xfe"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace base
