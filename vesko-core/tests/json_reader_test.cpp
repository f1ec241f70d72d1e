/*
 * Feeds JSON texts to a Reader and compares what comes back, the decoded values or the exact error
 * text with its line and column, with expected results. Small readers defined here (read_probe,
 * nested, read_message) pass callbacks to the Reader or call its low-level steps, so the tests
 * cover both ways of driving it. A successful read is usually followed by finish(), which turns
 * leftover text into an error, and and_then chains the two so that the first error is the one
 * reported. Two of the byte array tests generate their input with Writer from seeded random data.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vesko-core/json.hpp"

namespace vesko::core::json {
namespace {

// A record with the shapes the node's records use: required text and integer, a defaulted list,
// and a fixed-length byte array.
struct Probe {
  std::string a;
  std::uint64_t n = 0;
  // The non-empty default lets a test tell a list that was absent from one that was read.
  std::vector<std::string> list{"default"};
  std::array<std::uint8_t, 4> tag{};
};

// The order matters twice: a field's index here is the number read_probe switches on, and it is
// also the field's place when the record is written as an array. The false flag lets a field be
// absent, in which case its member keeps its initial value; "a" and "n" give a "missing field"
// error instead.
constexpr Field kProbeFields[] = {{"a"}, {"n"}, {"list", false}, {"tag", false}};
// The first string is what error texts show after "expected", as in "expected struct Probe with 4
// elements".
constexpr RecordShape kProbe{"struct Probe", kProbeFields};

// read_record deals with keys, order, duplicates and unknown members, and calls back with the
// index of a known field. The callback reads that field's one value into the matching member and
// returns its status, so an error inside a value ends the record.
Status read_probe(Reader& r, Probe& p) {
  return r.read_record(kProbe, [&](Reader& r, std::size_t field) -> Status {
    // The indexes follow kProbeFields, so reordering that table means reordering these cases. The
    // default case stands for index 3, the tag.
    switch (field) {
      case 0:
        return r.read_string(p.a);
      case 1:
        return r.read_u64(p.n);
      case 2:
        return r.read_strings(p.list);
      default:
        return r.read_byte_array(p.tag);
    }
  });
}

// Reads a whole text as one Probe; the error's full text, or "" on success.
std::string probe_error(std::string_view text, Probe* out = nullptr) {
  // A new Probe per call keeps values of an earlier text from hiding a field that this one failed
  // to set.
  Probe p;
  Reader r(text);
  auto s = read_probe(r, p).and_then([&] { return r.finish(); });
  // The copy is made on failure too, so after an error the caller may see a partly filled record.
  if (out) *out = p;
  return s ? "" : s.error().display();
}

// Columns count from 1 within a line and show how far the reader had got. A duplicate is found as
// soon as its key is read: the second "a" of {"a":"x","a":"y"} ends at column 12. A missing field
// is known only at the closing brace, so {"a":"x"} reports column 9. End of text reports the
// characters before it, which is 0 for an empty text.
TEST(JsonReaderTest, RecordErrorsAndPositions) {
  // Numbers are classed before they are checked against the target type. -1 stays an integer and
  // is an "invalid value" for u64, while 18446744073709551616, which is 2^64, no longer fits an
  // integer, becomes a floating point number and is an "invalid type". Its 20 digits follow 13
  // characters, hence column 33.
  const struct {
    std::string text;
    // An empty error means that the text must be accepted.
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":"x","n":1}x)", "trailing characters at line 1 column 16"},
      {R"({"a":"x","n":1} )", ""},
      {R"({"a":"x"})", "missing field `n` at line 1 column 9"},
      {R"({"n":1})", "missing field `a` at line 1 column 7"},
      {"{\n  \"a\": \"x\"\n}", "missing field `n` at line 3 column 1"},
      {R"({"a":"x","a":"y"})", "duplicate field `a` at line 1 column 12"},
      {R"({"a":"x","n":1,"n":1})", "duplicate field `n` at line 1 column 18"},
      {R"(["x"])", "invalid length 1, expected struct Probe with 4 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Probe with 4 elements at line 1 column 2"},
      {R"(["x",1,[],[1,2,3,4],5])", "trailing characters at line 1 column 21"},
      {R"(["x",1,])", "trailing comma at line 1 column 8"},
      {R"(5)", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
      {R"("s")", "invalid type: string \"s\", expected struct Probe at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct Probe at line 1 column 4"},
      {R"(true)", "invalid type: boolean `true`, expected struct Probe at line 1 column 4"},
      {R"(})", "expected value at line 1 column 1"},
      {R"({"a":5,"n":1})", "invalid type: integer `5`, expected a string at line 1 column 6"},
      {R"({"a":"x","n":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {R"({"a":"x","n":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
      {R"({"a":"x","n":1e2})",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 16"},
      {R"({"a":"x","n":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 33"},
      {R"({"a":"x","n":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 16"},
      {R"({"a":"x","n":01})", "invalid number at line 1 column 15"},
      {R"({"a":"x","n":-})", "invalid number at line 1 column 15"},
      {R"({"a":"x","n":1.})", "invalid number at line 1 column 16"},
      {R"({"a":"x","n":1,})", "trailing comma at line 1 column 16"},
      {R"({"a":"x" "n":1})", "expected `,` or `}` at line 1 column 10"},
      {R"({"a" "x"})", "expected `:` at line 1 column 6"},
      {R"({a:1})", "key must be a string at line 1 column 2"},
      {R"({"a":"x","n":1)", "EOF while parsing an object at line 1 column 14"},
      {R"({"a":"x","n":)", "EOF while parsing a value at line 1 column 13"},
      {R"({"a":"x)", "EOF while parsing a string at line 1 column 7"},
      {R"({"a":"x","n":1,"list":null})",
       "invalid type: null, expected a sequence at line 1 column 26"},
      {R"({"a":"x","n":1,"list":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"({"a":"x","n":1,"tag":[1,2,3]})",
       "invalid length 3, expected an array of length 4 at line 1 column 28"},
      {R"({"a":"x","n":1,"tag":[1,2,3,4,5]})", "trailing characters at line 1 column 31"},
      {R"({"a":"x","n":1,"tag":[1,2,3,256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 31"},
      {R"({"a":"x","n":1,"zz":nul})", "expected ident at line 1 column 24"},
      {R"({"a":"x","n":1,"zz":[1 2]})", "expected `,` or `]` at line 1 column 24"},
      {R"({"a":"x","n":1,"zz":{"k" 1}})", "expected `:` at line 1 column 26"},
      {R"({"a":"x","n":1,"zz":[1,]})", "trailing comma at line 1 column 24"},
      {R"({"a":"x","n":1,"zz":[)", "EOF while parsing a list at line 1 column 21"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the rows share one EXPECT line.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(probe_error(c.text), c.error);
  }
}

// Checks that members may come in any order, that a record may also be an array, and that absent
// optional fields keep their defaults. probe_error overwrites p on each call, so the three texts
// don't affect one another.
TEST(JsonReaderTest, RecordFormsAndDefaults) {
  Probe p;
  ASSERT_EQ(probe_error(R"({"n":7,"a":"x"})", &p), "");
  EXPECT_EQ(p.a, "x");
  EXPECT_EQ(p.n, 7u);
  EXPECT_EQ(p.list, std::vector<std::string>{"default"});

  // The array form may stop early when the fields left over are optional: three elements are
  // enough here because tag is not required. The number is 2^64 - 1, the largest that still counts
  // as an integer.
  ASSERT_EQ(probe_error(R"( [ "y" , 18446744073709551615 , [ "l" ] ] )", &p), "");
  EXPECT_EQ(p.a, "y");
  EXPECT_EQ(p.n, std::numeric_limits<std::uint64_t>::max());
  // The list read replaces the default entry and is not appended to it.
  EXPECT_EQ(p.list, std::vector<std::string>{"l"});

  // Unknown members are skipped whatever they hold.
  ASSERT_EQ(probe_error(R"({"a":"x","zz":[1,{"q":[[[]]],"r":{}},null,true,false,"s\n",-1.5e3],)"
                        R"("n":9007199254740993,"tag":[0,1,254,255]})",
                        &p),
            "");
  EXPECT_EQ(p.n, 9007199254740993u);  // not representable as a double
  EXPECT_EQ(p.tag, (std::array<std::uint8_t, 4>{0, 1, 254, 255}));
}

// The depth is far beyond the 127 levels allowed for values that are read, so skipping must
// neither apply that limit nor use a stack frame per level, which could overflow the stack.
TEST(JsonReaderTest, UnknownMembersOfAnyDepthSkipWithoutRecursion) {
  const std::size_t depth = 200000;
  std::string deep = R"({"a":"x","n":1,"deep":)";
  deep += std::string(depth, '[') + std::string(depth, ']');
  deep += ",\"objs\":";
  for (std::size_t i = 0; i < depth; ++i) deep += "{\"k\":";
  // The 0 is the innermost value, the repeated braces close the nested objects, and the last brace
  // closes the record itself.
  deep += "0" + std::string(depth, '}') + "}";
  EXPECT_EQ(probe_error(deep), "");

  // The same depth without any closing bracket: the skipper must run to the end of the text and
  // report its last column.
  std::string open = R"({"a":"x","n":1,"deep":)" + std::string(depth, '[');
  EXPECT_EQ(probe_error(open),
            "EOF while parsing a list at line 1 column " + std::to_string(open.size()));
}

// Reads arrays that hold nothing but arrays. Each level is one more read_seq call inside the
// callback of the level above, and an empty array ends the descent because its callback has no
// element to run for.
Status nested(Reader& r) {
  return r.read_seq([](Reader& r) { return nested(r); });
}

TEST(JsonReaderTest, RecursionLimitOnReadValues) {
  // The two depths sit on either side of the limit: 127 open brackets are read, and the 128th is
  // refused at its own column, 128.
  for (const std::size_t depth : {std::size_t{127}, std::size_t{128}}) {
    SCOPED_TRACE(depth);
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    Reader r(text);
    auto s = nested(r);
    if (depth == 127) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
      // on a success.
      EXPECT_TRUE(s) << s.error().display();
    } else {
      // ASSERT rather than EXPECT, because the next line calls error(), which is valid only on a
      // failed status.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().display(), "recursion limit exceeded at line 1 column 128");
    }
  }
}

TEST(JsonReaderTest, Strings) {
  const struct {
    std::string text;
    std::string value;  // when error is empty
    // Where this is set, the decoded value is not compared.
    std::string error;
  } cases[] = {
      {R"("plain")", "plain", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t", ""},
      {R"("\u0041\u00e9\u0000z")", std::string("A\xc3\xa9\0z", 5), ""},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80", ""},
      {"\"\xc3\xa9\xe2\x82\xac\"", "\xc3\xa9\xe2\x82\xac", ""},
      {R"("\ud83d")", "", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83dx")", "", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83d\u0041")", "", "invalid unicode code point at line 1 column 13"},
      {R"("\ude00")", "", "invalid unicode code point at line 1 column 7"},
      {R"("\u12g4")", "", "invalid escape at line 1 column 6"},
      {R"("\u12)", "", "EOF while parsing a string at line 1 column 5"},
      {R"("\q")", "", "invalid escape at line 1 column 3"},
      {"\"a\x01\"", "",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "",
       "invalid unicode code point at line 1 column 2"},                      // encoded surrogate
      {"\"\xc0\xaf\"", "", "invalid unicode code point at line 1 column 2"},  // overlong
      {R"("abc)", "", "EOF while parsing a string at line 1 column 4"},
      {R"(12)", "", "invalid type: integer `12`, expected a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader r(c.text);
    std::string out;
    auto s = r.read_string(out).and_then([&] { return r.finish(); });
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().display();
      EXPECT_EQ(out, c.value);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().display(), c.error);
    }
  }
}

// A number that is too large is reported at its last digit, as 256 in [256] at column 4, but a
// leading zero at the digit after it, as in [01] at column 3. After a comma the end of text is a
// missing value; after a number it is an unfinished list.
TEST(JsonReaderTest, ByteArrays) {
  const struct {
    std::string text;
    std::vector<std::uint8_t> value;
    std::string error;
  } cases[] = {
      {"[]", {}, ""},
      {"[0]", {0}, ""},
      {"[1,22,255,0,9]", {1, 22, 255, 0, 9}, ""},
      {"[ 1 ,\n2\t,3 ]", {1, 2, 3}, ""},
      {"[1,2 ,3,4]", {1, 2, 3, 4}, ""},
      {"[256]", {}, "invalid value: integer `256`, expected u8 at line 1 column 4"},
      {"[1,1000]", {}, "invalid value: integer `1000`, expected u8 at line 1 column 7"},
      {"[01]", {}, "invalid number at line 1 column 3"},
      // The same faults amid a run, where more text follows each number.
      {"[9,10,100,255,0,7]", {9, 10, 100, 255, 0, 7}, ""},
      {"[0,01,2,3]", {}, "invalid number at line 1 column 5"},
      {"[7,256,1,2]", {}, "invalid value: integer `256`, expected u8 at line 1 column 6"},
      {"[7,1000,1]", {}, "invalid value: integer `1000`, expected u8 at line 1 column 7"},
      {"[-1]", {}, "invalid value: integer `-1`, expected u8 at line 1 column 3"},
      {"[1.0]", {}, "invalid type: floating point `1.0`, expected u8 at line 1 column 4"},
      {"[\"a\"]", {}, "invalid type: string \"a\", expected u8 at line 1 column 4"},
      {"[1,]", {}, "trailing comma at line 1 column 4"},
      {"[1", {}, "EOF while parsing a list at line 1 column 2"},
      {"[1,", {}, "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", {}, "expected `,` or `]` at line 1 column 4"},
      {"[,1]", {}, "expected value at line 1 column 2"},
      {"null", {}, "invalid type: null, expected a sequence at line 1 column 4"},
      {"{}", {}, "invalid type: map, expected a sequence at line 1 column 0"},
      {"[1]]", {}, "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader r(c.text);
    std::vector<std::uint8_t> out;
    auto s = r.read_bytes(out).and_then([&] { return r.finish(); });
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().display();
      EXPECT_EQ(out, c.value);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().display(), c.error);
    }
  }
}

// The argument of read_null is the word shown after "expected". An object is refused before its
// brace is consumed, hence column 0, while a misspelled null is reported at the first wrong
// letter: the i of nil, column 2.
TEST(JsonReaderTest, NullAndUnit) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"null", ""},
      {" null ", ""},
      {"{}", "invalid type: map, expected unit at line 1 column 0"},
      {"nil", "expected ident at line 1 column 2"},
      {"nu", "EOF while parsing a value at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader r(c.text);
    auto s = r.read_null("unit").and_then([&] { return r.finish(); });
    EXPECT_EQ(s ? "" : s.error().display(), c.error);
  }
}

// Checks the edges of the integer types. 4294967296 is 2^32, one past u32, and -0 is accepted as
// 0. The lowest signed 64-bit number is still reported as an integer, whereas 1E400 is beyond the
// range of a double and fails before its type is considered.
TEST(JsonReaderTest, IntegerRanges) {
  const struct {
    std::string text;
    int width;  // 8, 32 or 64
    std::uint64_t value;
    std::string error;
  } cases[] = {
      {"255", 8, 255, ""},
      {"4294967295", 32, 4294967295u, ""},
      {"4294967296", 32, 0,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-0", 32, 0, ""},
      {"-9223372036854775808", 64, 0,
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20"},
      {"1E400", 64, 0, "number out of range at line 1 column 5"},
      {"0", 64, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader r(c.text);
    // Holds the result of whichever width was read, widened to 64 bits so that one comparison
    // serves the whole table.
    std::uint64_t got = 0;
    Status s;
    if (c.width == 8) {
      std::uint8_t v = 0;
      s = r.read_u8(v);
      got = v;
    } else if (c.width == 32) {
      std::uint32_t v = 0;
      s = r.read_u32(v);
      got = v;
    } else {
      s = r.read_u64(got);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().display();
      EXPECT_EQ(got, c.value);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().display(), c.error);
    }
  }
}

// Reads `text` as a byte array by the fast path (read_bytes) or element by element through the
// general number reader; "ok <values>" or "error: <text>" after the whole text is read.
std::string byte_array_outcome(std::string_view text, bool fast) {
  Reader r(text);
  std::vector<std::uint8_t> out;
  // In the general path emplace_back adds a zero byte and read_u8 fills it through the returned
  // reference, which stays valid because nothing else is appended during that read. If the read
  // fails the zero stays in out, but then only the error text is returned.
  Status s = fast ? r.read_bytes(out)
                  : r.read_seq([&](Reader& r) { return r.read_u8(out.emplace_back()); });
  if (s) s = r.finish();
  if (!s) return "error: " + s.error().display();
  std::string values = "ok";
  // For [1,2] the outcome is "ok 1 2", and for an empty array just "ok", so a single string
  // comparison covers both values and errors.
  for (auto b : out) values += " " + std::to_string(b);
  return values;
}

TEST(JsonReaderTest, ByteArrayFastPathAgreesWithTheGeneralReader) {
  // Compact arrays of every length class, the longest past the fast path's growth steps, each
  // damaged at many places: the fast path must give the general reader's values, or its error
  // at its position, whatever the damage and wherever it falls (in a run, at its 4-byte tail).
  std::mt19937 rng(11);
  // Besides breaking the syntax, a piece can merge with its neighbours: putting 9 before the comma
  // of [25,3] gives [259,3], which is out of range for a byte.
  const std::string pieces[] = {"0",    "9", "00",  "01", "10", "255", "256", "999",
                                "1000", ",", ",,",  "]",  "[",  " ",   "\n",  "-",
                                "-1",   ".", "1.5", "e",  "a",  "\"",  "",    "2 ,3"};
  for (const std::size_t length : {0u, 1u, 2u, 3u, 7u, 300u, 70'000u}) {
    std::vector<std::uint8_t> data(length);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    std::string text;
    Writer(text).bytes(data);
    // Fewer rounds for the long array, since each round copies the text and parses it twice.
    const int damages = length > 1000 ? 40 : 300;
    for (int d = 0; d < damages; ++d) {
      // Starts again from the intact text, so that damage does not pile up over the rounds.
      std::string t = text;
      // Damage near the ends as often as anywhere else: that is where the tails are.
      std::size_t at = rng() % (t.size() + 1);
      // Within the last seven characters or at the very end; the next line does the same for the
      // start. Both are clamped because the shortest text, an empty array, has fewer characters
      // than the offset may ask for.
      if (d % 3 == 1) at = t.size() - std::min<std::size_t>(t.size(), rng() % 8);
      if (d % 3 == 2) at = std::min<std::size_t>(t.size(), rng() % 8);
      // Removes up to three characters, limited to what is left after the chosen place. With zero
      // removed the piece is purely inserted.
      const std::size_t cut = std::min<std::size_t>(t.size() - at, rng() % 4);
      t.replace(at, cut, pieces[rng() % std::size(pieces)]);
      if (d % 17 == 0) t.resize(rng() % (t.size() + 1));  // and cut short, as a capped read is
      // Shortening the text may have left its end before the damaged place, and substr throws when
      // it starts past the end, hence the min. The test against 20 keeps the unsigned subtraction
      // from wrapping.
      const std::size_t from = std::min(t.size(), at > 20 ? at - 20 : 0);
      SCOPED_TRACE(t.size() < 200 ? t : t.substr(from, 60));
      // Compares the two readers with each other and not with a fixed answer, so damage that
      // happens to leave a valid array is a useful case too.
      EXPECT_EQ(byte_array_outcome(t, true), byte_array_outcome(t, false));
    }
  }
}

TEST(JsonReaderTest, LargeByteArrayRoundTrip) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data(1 << 20);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::string text;
  Writer(text).bytes(data);
  Reader r(text);
  std::vector<std::uint8_t> back;
  ASSERT_TRUE(r.read_bytes(back).and_then([&] { return r.finish(); }));
  EXPECT_EQ(back, data);

  // Cut inside the array: an end-of-text error at the very end, as a capped read sees it.
  const std::string cut = text.substr(0, text.size() / 2);
  Reader rc(cut);
  back.clear();
  auto s = rc.read_bytes(back);
  ASSERT_FALSE(s);
  const std::string pos = " at line 1 column " + std::to_string(cut.size());
  // After a comma the reader is waiting for a value; after a digit it is waiting for a comma or
  // the closing bracket. The two states have different end-of-text messages.
  const bool at_comma = cut.back() == ',';
  EXPECT_EQ(s.error().display(),
            (at_comma ? "EOF while parsing a value" : "EOF while parsing a list") + pos);
}

}  // namespace
}  // namespace vesko::core::json

namespace vesko::core::json {
namespace {

// A message type read the way peers' messages are: a bare string names a variant without
// fields; an object with exactly one member names a variant and holds its fields. This checks
// that the reader's building blocks give the texts and positions such readers need.
struct Message {
  // Ping is the initial kind, and read_message relies on that: it sets kind only for Greet.
  enum class Kind { Ping, Greet } kind = Kind::Ping;
  std::string a, b;
};

constexpr Field kGreetFields[] = {{"a"}, {"b"}};
constexpr RecordShape kGreet{"struct variant Message::Greet", kGreetFields};

// Reads one message and stops right after it, leaving the check for trailing text to the caller's
// finish(). The message passed in should be newly made, since the Ping paths write nothing to it.
Status read_message(Reader& r, Message& m) {
  // peek skips leading white space and consumes nothing, so the first character can choose between
  // the two forms before either is read.
  const auto c = r.peek();
  if (!c) return tl::unexpected(r.peek_error("EOF while parsing a value"));
  // Uses error(), which reports what has been consumed so far, so the position is the closing
  // quote of the name: column 7 for "Hello" alone and 8 inside an object.
  auto unknown = [&](const std::string& name) {
    return tl::unexpected(
        r.error("unknown variant `" + name + "`, expected one of `Ping`, `Greet`"));
  };
  if (*c == '"') {
    std::string name;
    // The second argument replaces "a string" in the error, so {5:1} is told that a variant
    // identifier was expected.
    if (auto s = r.read_string(name, "variant identifier"); !s) return s;
    if (name == "Ping") return {};
    // Greet has required fields and cannot be a bare string. This JsonError is built directly and
    // not by the reader, so its text carries no line and column, as the test table expects.
    if (name == "Greet")
      return tl::unexpected(JsonError("invalid type: unit variant, expected struct variant"));
    return unknown(name);
  }
  // peek_error counts the character being looked at, so [] is reported at column 1 although
  // nothing has been consumed.
  if (*c != '{') return tl::unexpected(r.peek_error("expected value"));
  // enter() is paired with the leave() after the closing brace, and a successful read of the
  // object form passes both.
  if (auto s = r.enter(); !s) return s;
  r.eat();
  std::string name;
  // An empty object needs no check of its own: the closing brace is not a value, so reading the
  // name fails with "expected value" at column 2.
  if (auto s = r.read_string(name, "variant identifier"); !s) return s;
  // Tested before the colon is consumed, so that the error points at the name and not past it.
  if (name != "Ping" && name != "Greet") return unknown(name);
  if (auto s = r.expect_colon(); !s) return s;
  Status body;
  if (name == "Ping") {
    body = r.read_null("unit");
  } else {
    m.kind = Message::Kind::Greet;
    // Index 0 is a and index 1 is b, following kGreetFields. Using read_record here also gives
    // Greet the array form and the skipping of unknown members.
    body = r.read_record(
        kGreet, [&](Reader& r, std::size_t f) { return r.read_string(f == 0 ? m.a : m.b); });
  }
  if (!body) return body;
  // The object must close after its one member. A comma here is refused with error(), which does
  // not count the comma itself: in the row with Greet and Ping together the comma is at column 27
  // and the report says 26.
  const auto end = r.peek();
  if (!end) return tl::unexpected(r.error("EOF while parsing an object"));
  if (*end != '}') return tl::unexpected(r.error("expected value"));
  r.eat();
  r.leave();
  return {};
}

// The rows cover both forms of a message, wrong names, wrong bodies and an object with no member
// or with two. Only the error is compared, so a row without one shows that the text is accepted,
// not what was stored in the message.
TEST(JsonReaderTest, BuildingBlocksServeATaggedEnum) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"("Ping")", ""},
      {R"({"Ping":null})", ""},
      {R"( {"Greet":{"b":"y","extra":[{}],"a":"x"}} )", ""},
      {R"({"Greet":["x","y"]})", ""},
      {R"("Greet")", "invalid type: unit variant, expected struct variant"},
      {R"("Hello")", "unknown variant `Hello`, expected one of `Ping`, `Greet` at line 1 column 7"},
      {R"({"Hello":{}})",
       "unknown variant `Hello`, expected one of `Ping`, `Greet` at line 1 column 8"},
      {R"({"Ping":{}})", "invalid type: map, expected unit at line 1 column 8"},
      {R"({"Greet":["x"]})",
       "invalid length 1, expected struct variant Message::Greet with 2 elements at line 1 column "
       "14"},
      {R"({"Greet":5})",
       "invalid type: integer `5`, expected struct variant Message::Greet at line 1 column 10"},
      {R"({"Greet":{"a":"x"}})", "missing field `b` at line 1 column 18"},
      {R"({"Greet":{"a":"x","b":"y"},"Ping":null})", "expected value at line 1 column 26"},
      {R"({"Greet":{"a":"x","b":"y"})", "EOF while parsing an object at line 1 column 26"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({5:1})", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"([])", "expected value at line 1 column 1"},
      {R"("Ping" x)", "trailing characters at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader r(c.text);
    Message m;
    auto s = read_message(r, m).and_then([&] { return r.finish(); });
    EXPECT_EQ(s ? "" : s.error().display(), c.error);
  }
}

}  // namespace
}  // namespace vesko::core::json
