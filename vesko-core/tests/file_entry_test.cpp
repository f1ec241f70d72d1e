/*
 * Fixes the JSON form of a file record from both sides. Encoding must give one exact compact text,
 * while decoding accepts objects with members in any order as well as plain arrays, and refuses
 * malformed input with a message that has a position. The last test bounds what decoding keeps of
 * an oversized hint list. Most inputs are built from hash_json, which can give a hash the wrong
 * length or an out-of-range first number.
 */
#include "vesko-core/file_entry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesko::core {
namespace {

// The span only points into the string. A temporary argument is fine when the decode call is part
// of the same expression, but the span must not be stored beyond it.
std::span<const std::uint8_t> json_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Only the first number is free and the rest are their own index: hash_json(256) gives 256,1,2 up
// to 31, one bad value in a list of the right length.
std::string hash_json(int first, int count = 32) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(i == 0 ? first : i);
  return out + "]";
}

FileEntry sample() {
  // The quotes and the newline are there to force escaping in the encoded path.
  FileEntry e{"dir/a \"q\"\n.txt", 1700000000, 5, {}};
  ChunkRef c;
  // The largest value is 31 * 8 = 248, which still fits a byte, and it mixes numbers of one, two
  // and three digits.
  for (int i = 0; i < 32; ++i) c.hash[i] = static_cast<std::uint8_t>(i * 8);
  c.size = 33;
  e.chunks.push_back(c);
  return e;
}

TEST(FileEntryJson, WritesTheOneCompactForm) {
  FileEntry e = sample();
  std::string hash = "[";
  for (int i = 0; i < 32; ++i) hash += (i ? "," : "") + std::to_string(i * 8);
  hash += "]";
  // Member order and the absence of spaces are part of the form. A chunk without hints has no
  // "hints" member at all, rather than an empty list.
  EXPECT_EQ(encode_file_entry(e),
            "{\"path\":\"dir/a \\\"q\\\"\\n.txt\",\"modified\":1700000000,\"size\":5,"
            "\"chunks\":[{\"hash\":" +
                hash + ",\"size\":33}]}");
  EXPECT_EQ(encode_file_entry(FileEntry{"e", 0, 0, {}}),
            "{\"path\":\"e\",\"modified\":0,\"size\":0,\"chunks\":[]}");
  e.chunks[0].hints = {"h1", "h2"};
  EXPECT_NE(encode_file_entry(e).find(",\"size\":33,\"hints\":[\"h1\",\"h2\"]}"),
            std::string::npos);
}

TEST(FileEntryJson, RoundTripsWhatItWrites) {
  FileEntry e = sample();
  e.chunks.push_back(e.chunks[0]);
  e.chunks[1].hints = {"x"};
  // Two-byte and four-byte UTF-8 characters must come back byte for byte.
  e.path = "\xC3\xA9t\xC3\xA9/\U0001F600";
  auto back = decode_file_entry(json_bytes(encode_file_entry(e)));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, e);
}

struct DecodeCase {
  const char* name;
  std::string json;
  // Only a fragment is compared because the full message also holds a line and column.
  const char* error_part;  // nullptr: decodes
};

TEST(FileEntryJson, DecodeTable) {
  const std::string h = hash_json(0);
  // Numeric limits come in pairs: 4294967295 fits the chunk size and 4294967296 does not. Array
  // lengths fail in two ways: 31 hash numbers end too early and give "invalid length", while with
  // 33 the array should have closed after 32, so the next one is reported as trailing characters.
  const DecodeCase cases[] = {
      {"array form", R"(["x",1,2,[]])", nullptr},
      {"members in any order, unknown ones skipped",
       R"( {"chunks":[],"other":{"deep":[1,[2,{}]]},"size":2,"path":"x","modified":1} )", nullptr},
      {"chunk ref as array without hints", R"(["x",1,2,[[)" + h + R"(,7]]])", nullptr},
      {"chunk ref as array with hints", R"(["x",1,2,[[)" + h + R"(,7,["a"]]]])", nullptr},
      {"trailing junk", R"(["x",1,2,[]]junk)", "trailing characters"},
      {"three elements", R"(["x",1,2])",
       "invalid length 3, expected struct FileEntry with 4 elements"},
      {"five elements", R"(["x",1,2,[],5])", "trailing characters"},
      {"chunk ref of one element", R"(["x",1,2,[[)" + h + "]]]",
       "invalid length 1, expected struct ChunkRef with 3 elements"},
      {"missing member", R"({"path":"x","size":2,"chunks":[]})", "missing field `modified`"},
      {"duplicate member", R"({"path":"x","path":"y","modified":1,"size":2,"chunks":[]})",
       "duplicate field `path`"},
      {"duplicate inside a chunk", R"(["x",1,2,[{"hash":)" + h + R"(,"size":1,"size":2}]])",
       "duplicate field `size`"},
      {"31 hash numbers", R"(["x",1,2,[[)" + hash_json(0, 31) + ",7]]]",
       "invalid length 31, expected an array of length 32"},
      {"33 hash numbers", R"(["x",1,2,[[)" + hash_json(0, 33) + ",7]]]", "trailing characters"},
      {"hash number 256", R"(["x",1,2,[[)" + hash_json(256) + ",7]]]",
       "invalid value: integer `256`, expected u8"},
      {"hash as text", R"(["x",1,2,[["00",7]]])", "invalid type"},
      {"chunk size over u32", R"(["x",1,2,[[)" + h + ",4294967296]]]", "u32"},
      {"chunk size at u32 max", R"(["x",1,2,[[)" + h + ",4294967295]]]", nullptr},
      {"negative size", R"(["x",1,-2,[]])", "invalid"},
      {"size at u64 max", R"(["x",1,18446744073709551615,[]])", nullptr},
      {"size over u64", R"(["x",1,18446744073709551616,[]])", "u64"},
      {"not a record", R"("x")", "expected struct FileEntry"},
  };
  for (const auto& c : cases) {
    auto got = decode_file_entry(json_bytes(c.json));
    if (c.error_part == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error().display());
      // An accepted input has no error to look at, so the checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Serialization) << c.name;
    const std::string text = got.error().display();
    EXPECT_EQ(text.rfind("Serialization error: ", 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find(c.error_part), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << c.name << ": " << text;
  }
}

TEST(FileEntryJson, ArrayFormDecodesToTheFields) {
  auto e = decode_file_entry(json_bytes(R"(["x",1,2,[]])"));
  ASSERT_TRUE(e.has_value());
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(*e, (FileEntry{"x", 1, 2, {}}));
}

// Hints beyond their bounds are read through but not kept: a list of millions costs memory for a
// few only, and what is kept still shows it was over the bounds.
TEST(FileEntryJson, HintsBeyondTheirBoundsAreNotKept) {
  const std::string h = hash_json(1);
  const auto with_hints = [&](const std::string& hints) {
    return R"(["x",1,2,[[)" + h + ",7," + hints + "]]]";
  };
  std::string many = "[";
  // The comma goes before every item but the first, since strict JSON allows none at the end.
  for (int i = 0; i < 200000; ++i) many += i ? ",\"\"" : "\"\"";
  many += "]";
  // Longer than the text bound on its own, so a single hint is enough to go over.
  const std::string long_hint(5000, 'h');
  struct Case {
    const char* name;
    std::string json;
    std::size_t kept;
    std::size_t text;
  };
  // Decoding stops keeping hints once a bound is passed, not before. Of 200000 empty hints three
  // stay, one more than the count allows. Of two hints with 5000 bytes the first stays and already
  // exceeds the text bound, so the second is dropped and the text comes to 5000.
  const Case cases[] = {
      {"within", with_hints(R"(["a","b"])"), 2, 2},
      {"many empty", with_hints(many), kMaxHints + 1, 0},
      {"long ones", with_hints("[\"" + long_hint + "\",\"" + long_hint + "\"]"), 1,
       long_hint.size()},
  };
  for (const auto& c : cases) {
    auto got = decode_file_entry(json_bytes(c.json));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    const auto& hints = got->chunks[0].hints;
    EXPECT_EQ(hints.size(), c.kept) << c.name;
    std::size_t text = 0;
    for (const auto& x : hints) text += x.size();
    EXPECT_EQ(text, c.text) << c.name;
  }
  // What is past the bounds is still read as strict JSON.
  EXPECT_FALSE(
      decode_file_entry(json_bytes(with_hints("[" + many.substr(1, many.size() - 2) + ",1]"))));
}

}  // namespace
}  // namespace vesko::core
