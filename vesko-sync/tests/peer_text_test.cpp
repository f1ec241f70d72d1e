/*
 * Checks printable_peer_text against a table of inputs: control characters turn into U+FFFD, while
 * other text and a truncated UTF-8 sequence come back byte for byte.
 */
#include <gtest/gtest.h>

#include "vesko-sync/peer_text.hpp"

namespace vesko::sync {
namespace {

TEST(PrintablePeerText, ReplacesOnlyControlCharacters) {
  // Literals are split after \xBD because a hex escape would take a following b or c as another
  // digit.
  const struct {
    std::string in, out;
  } cases[] = {
      {"desk", "desk"},
      {"", ""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\x1b[2Jx", "\xEF\xBF\xBD[2Jx"},
      {"a\nb\tc\x7f", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD"},
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      // C1: CSI (U+009B) and NEL (U+0085); U+00A0 is no control.
      {"\xc2\x9b" "31m \xc2\x85 \xc2\xa0", "\xEF\xBF\xBD" "31m \xEF\xBF\xBD \xc2\xa0"},
      {"end\xc2", "end\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_peer_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vesko::sync
