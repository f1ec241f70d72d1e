/*
 * Checks the JSON writer by exact text and by reading back what it wrote. The layout tests run the
 * same calls through a compact and a pretty Writer, so their expected texts describe one document
 * and differ only in whitespace. The string tests need no Writer: write_string puts a quoted
 * string into a std::string, and Reader must turn it back into the same bytes.
 */
#include <gtest/gtest.h>

#include <random>

#include "vesko-core/json.hpp"

namespace vesko::core::json {
namespace {

// The caller picks the style when it makes the Writer. Each begin is closed by its own end, and in
// an object a key comes before each value. The empty array and the empty object are here because
// they stay on one line even in the pretty layout.
void write_sample(Writer& w) {
  w.begin_object();
  w.key("name");
  w.string("desk");
  w.key("empty");
  w.strings({});
  w.key("list");
  w.strings({"a", "b"});
  w.key("nested");
  w.begin_array();
  w.begin_object();
  w.key("n");
  // This is 2^64 - 1, the largest 64-bit value; a detour through a double or a signed type would
  // change its digits.
  w.u64(18446744073709551615u);
  w.end_object();
  w.begin_object();
  w.end_object();
  w.null();
  w.end_array();
  w.key("bytes");
  w.bytes(std::vector<std::uint8_t>{0, 7, 200, 255});
  w.end_object();
}

TEST(JsonWriterTest, CompactLayout) {
  std::string out;
  Writer w(out);
  write_sample(w);
  EXPECT_EQ(
      out,
      R"({"name":"desk","empty":[],"list":["a","b"],"nested":[{"n":18446744073709551615},{},null],)"
      R"("bytes":[0,7,200,255]})");
}

TEST(JsonWriterTest, PrettyLayout) {
  std::string out;
  Writer w(out, Style::Pretty);
  write_sample(w);
  EXPECT_EQ(out,
            "{\n"
            "  \"name\": \"desk\",\n"
            "  \"empty\": [],\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"nested\": [\n"
            "    {\n"
            "      \"n\": 18446744073709551615\n"
            "    },\n"
            "    {},\n"
            "    null\n"
            "  ],\n"
            "  \"bytes\": [\n"
            "    0,\n"
            "    7,\n"
            "    200,\n"
            "    255\n"
            "  ]\n"
            "}");
}

TEST(JsonWriterTest, StringEscapes) {
  // The control character case passes its length of 3 explicitly, since its first byte is a NUL
  // that would otherwise end the text.
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f\xc3\xa9", "\"/\x7f\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string out;
    write_string(out, c.text);
    EXPECT_EQ(out, c.json);
    Reader r(out);
    std::string back;
    ASSERT_TRUE(r.read_string(back));
    EXPECT_EQ(back, c.text);
  }
}

TEST(JsonWriterTest, RandomStringsRoundTrip) {
  // The fixed seed gives the same strings on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  // Code points from every UTF-8 length, control characters included, surrogates excluded.
  const std::uint32_t samples[] = {0x0,  0x1f,  0x22,  0x5c,   0x41,    0x7f,
                                   0x80, 0x7ff, 0x800, 0xfffd, 0x10000, 0x10ffff};
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 20);
    for (int i = 0; i < len; ++i) {
      const std::uint32_t cp = samples[rng() % std::size(samples)];
      if (cp < 0x80) {
        text.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        // Two bytes carry 5 + 6 bits: 0x7ff becomes 0xdf 0xbf.
        text.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        text.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      } else if (cp < 0x10000) {
        // Three bytes carry 4 + 6 + 6 bits: 0x800 becomes 0xe0 0xa0 0x80.
        text.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        text.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      } else {
        text.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        text.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        text.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      }
    }
    std::string json;
    write_string(json, text);
    Reader r(json);
    std::string back;
    // and_then calls finish() only after a successful read, so a failure of either step stops the
    // test here.
    ASSERT_TRUE(r.read_string(back).and_then([&] { return r.finish(); }));
    EXPECT_EQ(back, text);
  }
}

}  // namespace
}  // namespace vesko::core::json
