/*
 * Checks how the UTF-8 helpers treat well-formed, malformed and cut-off bytes. One table feeds
 * each input to both the validity check and the lossy conversion, so the two are held to the same
 * idea of what is valid. Single decode steps then check the reported lengths, and a last table
 * checks trimming at both ends of a string. The tests share no state and can run in any order.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

// U+FFFD in UTF-8. Rows wrap the first one in std::string because two char pointers cannot be
// added.
constexpr const char* R = "\xEF\xBF\xBD";

TEST(Utf8, ValidityAndLossyForm) {
  const struct {
    const char* name;
    // A std::string rather than a pointer, so that a row can hold a NUL byte by giving its length.
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"empty", "", true, ""},
      {"ascii and NUL", std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"2, 3 and 4 bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true,
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"highest scalar", "\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
      // Overlong forms: each byte stands alone, as no valid sequence starts that way.
      {"overlong 2", "\xc0\xaf", false, std::string(R) + R},
      {"overlong 3", "\xe0\x80\xaf", false, std::string(R) + R + R},
      {"overlong 4", "\xf0\x80\x80\xaf", false, std::string(R) + R + R + R},
      {"surrogate", "\xed\xa0\x80", false, std::string(R) + R + R},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, std::string(R) + R + R + R},
      {"lead byte F5", "\xf5\x80", false, std::string(R) + R},
      {"lone lead at end", "\xc3", false, R},
      {"byte FF in a path",
       "/tmp/a\xff"
       "b/\xc3\xa9",
       false, std::string("/tmp/a") + R + "b/\xc3\xa9"},
      {"lone continuation",
       "a\x80"
       "b",
       false, std::string("a") + R + "b"},
      // A truncated sequence is one maximal subpart: one replacement, then what follows.
      {"truncated 3 at end", "a\xe2\x82", false, std::string("a") + R},
      {"truncated 4 at end", "\xf0\x9f\x98", false, R},
      {"two continuations", "\x80\x80", false, std::string(R) + R},
      {"truncated 4 before ascii", "\xf0\x9f\x98z", false, std::string(R) + "z"},
      {"truncated then valid", "\xe2\x82\xc3\xa9", false, std::string(R) + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    // The number of replacements counts too: F0 9F 98 begins a valid sequence and gives one, while
    // ED A0 80 gives three, since A0 cannot follow ED.
    EXPECT_EQ(lossy_utf8(c.in), c.lossy);
  }
}

TEST(Utf8, DecodeSteps) {
  EXPECT_EQ(decode_utf8("\xf0\x9f\x98\x80", 0).scalar, U'\U0001F600');
  EXPECT_EQ(decode_utf8("\xf0\x9f\x98\x80", 0).length, 4u);
  EXPECT_EQ(utf8_sequence_length("\xe2\x82\xac!"), 3u);
  // Zero means no complete sequence at the front, whether cut off or empty.
  EXPECT_EQ(utf8_sequence_length("\xe2\x82"), 0u);
  EXPECT_EQ(utf8_sequence_length(""), 0u);
  const Utf8Step broken = decode_utf8("\xe2\x82!", 0);
  EXPECT_FALSE(broken.valid);
  // E2 82 lacks its third byte and '!' cannot be it, so the step covers two bytes and leaves '!'
  // for the next.
  EXPECT_EQ(broken.length, 2u);
  EXPECT_EQ(broken.scalar, U'\uFFFD');
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"\t\r\n pw\n", "pw"},
      {"\u00a0\u3000pw\u2028\u0085", "pw"},
      {" a b ", "a b"},
      // NBSP, ideographic space and NEL count; invalid bytes are kept as non-space.
      {"\xc2\xa0x\xe3\x80\x80", "x"},
      {"\xc2\x85x", "x"},
      {" \xff ", "\xff"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is no White_Space
  };
  // These rows have no name, so a failure prints the input instead.
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace base
