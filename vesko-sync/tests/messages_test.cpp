/*
 * Pins the JSON text of sync requests and responses, what the readers accept, and the wording and
 * position of their errors. The reading tables pass each text through outcome(), which turns a
 * message or an error into one string, so valid and faulty inputs can share a table. Round trips
 * check writer and reader against each other. Further tests build large texts for deep nesting,
 * the entry limit of an index answer and chunk data of several megabytes, where the results must
 * match those of small texts.
 */
#include "vesko-sync/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/test_bytes.hpp"

namespace vesko::sync {
namespace {

using testing::bytes_of;

using core::ChunkRef;
using core::FileEntry;

// Gives the inside of a JSON list without brackets or spaces: numbers(3) is "0,0,0" and numbers(0)
// is empty. For a one-digit value, numbers(32) is 32 digits and 31 commas, 63 characters, which
// the expected error columns below build on.
std::string numbers(std::size_t count, int value = 0) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += (i ? "," : "") + std::to_string(value);
  return s;
}

// Both ends of the hash are set, so a read that loses, shifts or reverses bytes gives an unequal
// hash. An all-zero hash would hide a shift or a reversal.
ChunkHash hash_of(std::uint8_t first) {
  ChunkHash h{};
  h[0] = first;
  h[31] = 255;
  return h;
}

// What a read gives: the debug text of the message, or the error's display text.
template <class Read>
std::string outcome(Read read, std::string_view text) {
  auto m = read(bytes_of(text));
  // The prefix keeps failures apart from messages, whose debug text starts with the name of the
  // variant. One string comparison therefore checks both whether the read succeeded and what it
  // gave.
  if (!m) return "error: " + m.error().display();
  return debug_text(*m);
}

std::string request_outcome(std::string_view text) { return outcome(read_request, text); }
std::string response_outcome(std::string_view text) { return outcome(read_response, text); }

TEST(SyncMessages, WrittenTextsAreCompactAndExact) {
  struct Case {
    std::string json;
    std::string expected;
  };
  // A request without fields is written as a bare string, the others as an object with the variant
  // name as its single key. Hashes and data are lists of numbers, and empty hints leave no key in
  // a chunk reference. In strings, quotes, backslashes and control characters below 0x20 are
  // escaped, while 0x7f and the two UTF-8 bytes of the accented letter pass through unchanged.
  const Case cases[] = {
      {to_json(SyncRequest{SyncRequest::GetIndex{}}), "\"GetIndex\""},
      {to_json(SyncRequest{SyncRequest::GetChunks{}}), R"({"GetChunks":{"hashes":[]}})"},
      {to_json(SyncRequest{SyncRequest::Handshake{"net", "id", "desk"}}),
       R"({"Handshake":{"network_id":"net","node_id":"id","node_name":"desk"}})"},
      {to_json(SyncResponse{SyncResponse::HandshakeOk{"0123456789abcdef", "desk"}}),
       R"({"HandshakeOk":{"node_id":"0123456789abcdef","node_name":"desk"}})"},
      {to_json(SyncResponse{SyncResponse::HandshakeRejected{"no"}}),
       R"({"HandshakeRejected":{"reason":"no"}})"},
      {to_json(SyncResponse{SyncResponse::Error{"Store not available"}}),
       R"({"Error":{"message":"Store not available"}})"},
      {to_json(SyncResponse{SyncResponse::Index{}}), R"({"Index":{"entries":[]}})"},
      {to_json(SyncResponse{SyncResponse::Chunks{{ChunkData{ChunkHash{}, {7, 200}}}}}),
       R"({"Chunks":{"chunks":[{"hash":[)" + numbers(32) + R"(],"data":[7,200]}]}})"},
      {to_json(SyncResponse{SyncResponse::Chunks{{ChunkData{ChunkHash{}, {}}}}}),
       R"({"Chunks":{"chunks":[{"hash":[)" + numbers(32) + R"(],"data":[]}]}})"},
      {to_json(SyncResponse{
           SyncResponse::Index{{FileEntry{"a", 1, 2, {ChunkRef{ChunkHash{}, 3, {}}}}}}}),
       R"({"Index":{"entries":[{"path":"a","modified":1,"size":2,"chunks":[{"hash":[)" +
           numbers(32) + R"(],"size":3}]}]}})"},
      {to_json(SyncRequest{SyncRequest::Handshake{"q\"b\\l\n\x01\x7f\xc3\xa9", "", ""}}),
       "{\"Handshake\":{\"network_id\":\"q\\\"b\\\\l\\n\\u0001\x7f\xc3\xa9\",\"node_id\":\"\","
       "\"node_name\":\"\"}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected);
}

TEST(SyncMessages, EveryMessageReadsBackEqual) {
  const SyncRequest requests[] = {
      {SyncRequest::Handshake{"q\"b\\l\n\x01\xc3\xa9", "id", "name"}},
      {SyncRequest::GetIndex{}},
      {SyncRequest::GetChunks{}},
      {SyncRequest::GetChunks{{hash_of(1), hash_of(2)}}},
  };
  for (const auto& m : requests) {
    auto back = read_request(bytes_of(to_json(m)));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, m);
  }
  // The values sit where writing and reading can disagree: a tab that needs an escape, empty lists
  // and an empty message, a chunk reference with a hint beside one without. The data bytes 0, 9,
  // 10, 99, 100 and 255 are the smallest and largest values of one, two and three digits.
  const SyncResponse responses[] = {
      {SyncResponse::HandshakeOk{"id", "n\ta"}},
      {SyncResponse::HandshakeRejected{"r"}},
      {SyncResponse::Index{}},
      {SyncResponse::Index{
          {FileEntry{"p", 5, 6, {}},
           FileEntry{"q", 0, 9, {ChunkRef{hash_of(3), 9, {}}, ChunkRef{hash_of(4), 1, {"h"}}}}}}},
      {SyncResponse::Chunks{}},
      {SyncResponse::Chunks{
          {ChunkData{hash_of(5), {}}, ChunkData{hash_of(6), {0, 9, 10, 99, 100, 255}}}}},
      {SyncResponse::Error{""}},
  };
  for (const auto& m : responses) {
    auto back = read_response(bytes_of(to_json(m)));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, m);
  }
}

// Fields may come as an object or as a list. An object takes them in whatever order, skips unknown
// names, and refuses missing or repeated ones. A list has no names, so its order and length must
// fit exactly: two elements are too few for Handshake, and a fourth is trailing text. For
// GetChunks the outer list holds the fields, so [[]] means one empty list of hashes, while []
// lacks the field.
TEST(SyncMessages, RequestReadingRules) {
  const std::string h32 = "[" + numbers(32, 1) + "]";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Columns count bytes from 1, and a newline starts the count again. Many errors name the last
  // byte consumed: in {"GetIndex":{}} that is the colon at column 12. The hash of 31 numbers
  // starts after 25 bytes and takes 61, so its closing bracket is column 87. With 33 numbers the
  // first 32 end at column 88, the comma is 89, and the surplus number is reported at 90. The
  // struct variants given as bare strings carry no position at all.
  const Case cases[] = {
      {R"("GetIndex")", "GetIndex"},
      {R"({"GetIndex":null})", "GetIndex"},
      {" \t\r\n\"GetIndex\" \n", "GetIndex"},
      {R"( { "GetIndex" : null } )", "GetIndex"},
      {R"({"GetIndex":{}})", "error: invalid type: map, expected unit at line 1 column 12"},
      {R"("Handshake")", "error: invalid type: unit variant, expected struct variant"},
      {R"("GetChunks")", "error: invalid type: unit variant, expected struct variant"},
      {R"("getindex")",
       "error: unknown variant `getindex`, expected one of `Handshake`, `GetIndex`, `GetChunks` at "
       "line 1 column 10"},
      {R"({"Handshake":["a","b","c"]})",
       R"(Handshake { network_id: "a", node_id: "b", node_name: "c" })"},
      {R"({"Handshake":["a","b"]})",
       "error: invalid length 2, expected struct variant SyncRequest::Handshake with 3 elements at "
       "line 1 column 22"},
      {R"({"Handshake":["a","b","c","d"]})", "error: trailing characters at line 1 column 27"},
      {R"({"Handshake":["a","b","c",]})", "error: trailing comma at line 1 column 27"},
      {R"({"Handshake":{"node_name":"c","x":[{"y":[1]}],"node_id":"b","network_id":"a"}})",
       R"(Handshake { network_id: "a", node_id: "b", node_name: "c" })"},
      {R"({"Handshake":{"network_id":"a","node_id":"b"}})",
       "error: missing field `node_name` at line 1 column 45"},
      {R"({"Handshake":{"network_id":"a","network_id":"b"}})",
       "error: duplicate field `network_id` at line 1 column 43"},
      {R"({"Handshake":{"network_id":1,"node_id":"b","node_name":"c"}})",
       "error: invalid type: integer `1`, expected a string at line 1 column 28"},
      {R"({"Handshake":"x"})",
       "error: invalid type: string \"x\", expected struct variant SyncRequest::Handshake at line "
       "1 column 16"},
      {R"({"GetChunks":[[]]})", "GetChunks { hashes: [] }"},
      {R"({"GetChunks":[]})",
       "error: invalid length 0, expected struct variant SyncRequest::GetChunks with 1 element at "
       "line 1 column 15"},
      {R"({"GetChunks":{"hashes":[)" + h32 + "]}}", "GetChunks { hashes: [[" +
                                                        [] {
                                                          // Debug text puts a space after each comma, so
                                                          // numbers() cannot supply this list. The loop makes
                                                          // the 32 ones of h32 in that form.
                                                          std::string s;
                                                          for (int i = 0; i < 32; ++i)
                                                            s += (i ? ", 1" : "1");
                                                          return s;
                                                        }() +
                                                        "]] }"},
      {R"({"GetChunks":{"hashes":[[)" + numbers(31) + "]]}}",
       "error: invalid length 31, expected an array of length 32 at line 1 column 87"},
      {R"({"GetChunks":{"hashes":[[)" + numbers(33) + "]]}}",
       "error: trailing characters at line 1 column 90"},
      {R"({"GetChunks":{"hashes":[[256)" + std::string(",0").append(",0") + "]]}}",
       "error: invalid value: integer `256`, expected u8 at line 1 column 28"},
      {R"({"GetChunks":{"hashes":{}}})",
       "error: invalid type: map, expected a sequence at line 1 column 23"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"  \n ", "error: EOF while parsing a value at line 2 column 1"},
      {R"("GetIndex"x)", "error: trailing characters at line 1 column 11"},
      {R"({"GetIndex":null} {})", "error: trailing characters at line 1 column 19"},
      {"[1]", "error: expected value at line 1 column 1"},
      {"null", "error: expected value at line 1 column 1"},
      {"{}", "error: expected value at line 1 column 2"},
      {R"({"GetIndex":null)", "error: EOF while parsing an object at line 1 column 16"},
      {R"({"GetIndex":null,"GetIndex":null})", "error: expected value at line 1 column 17"},
      {R"({"Handshake":{"network_id":"a\u0000","node_id":"b","node_name":"c"}})",
       R"(Handshake { network_id: "a\0", node_id: "b", node_name: "c" })"},
      {"{\"Handshake\":{\"network_id\":\"a\x01\",\"node_id\":\"b\",\"node_name\":\"c\"}}",
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
       "30"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_outcome(c.text), c.expected) << c.text;
}

TEST(SyncMessages, ResponseReadingRules) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The reader lists the accepted names in the error for an unknown variant, so this text must
  // change when a response variant is added, renamed or moved. Request names are unknown here too:
  // GetIndex gets the same error as Hello.
  const std::string all_names =
      "one of `HandshakeOk`, `HandshakeRejected`, `Index`, `Chunks`, `Error`";
  // The last two cases show that the error depends on where the text stops. After "[1," another
  // value is due, so the end at column 105 is an error about a value; after "[1" a comma or
  // bracket is due, so the end at column 104 is an error about the list. For -1 the whole number
  // is consumed first, which puts the position on its digit at column 107.
  const Case cases[] = {
      {R"({"HandshakeOk":{"node_name":"x","node_id":"y"}})",
       R"(HandshakeOk { node_id: "y", node_name: "x" })"},
      {R"({"HandshakeOk":{"node_id":"y","extra":{"a":[1,{}]},"node_name":"x"}})",
       R"(HandshakeOk { node_id: "y", node_name: "x" })"},
      {R"({"HandshakeOk":["y"]})",
       "error: invalid length 1, expected struct variant SyncResponse::HandshakeOk with 2 elements "
       "at line 1 column 20"},
      {R"({"Error":{}})", "error: missing field `message` at line 1 column 11"},
      {R"({"Error":{"message":"a","message":"b"}})",
       "error: duplicate field `message` at line 1 column 33"},
      {R"({"Error":["x"]})", R"(Error { message: "x" })"},
      {R"({"Error":[]})",
       "error: invalid length 0, expected struct variant SyncResponse::Error with 1 element at "
       "line 1 column 11"},
      {R"({"Index":{"entries":[]},"Error":{"message":"x"}})",
       "error: expected value at line 1 column 24"},
      {R"({"Hello":{}})",
       "error: unknown variant `Hello`, expected " + all_names + " at line 1 column 8"},
      {R"("Hello")",
       "error: unknown variant `Hello`, expected " + all_names + " at line 1 column 7"},
      {R"("HandshakeOk")", "error: invalid type: unit variant, expected struct variant"},
      {R"("Error")", "error: invalid type: unit variant, expected struct variant"},
      {R"("Index")", "error: invalid type: unit variant, expected struct variant"},
      {R"({"GetIndex":null})",
       "error: unknown variant `GetIndex`, expected " + all_names + " at line 1 column 11"},
      {R"({"HandshakeRejected":5})",
       "error: invalid type: integer `5`, expected struct variant SyncResponse::HandshakeRejected "
       "at line 1 column 22"},
      {R"({"Index":{"entries":[["notes.txt",1700000000,0,[]]]}})",
       R"(Index { entries: [FileEntry { path: "notes.txt", modified: 1700000000, size: 0, chunks: [] }] })"},
      {R"({"Index":{"entries":[{"path":"a"}]}})",
       "error: missing field `modified` at line 1 column 33"},
      {R"({"Index":{"entries":{}}})",
       "error: invalid type: map, expected a sequence at line 1 column 20"},
      {R"({"Chunks":{"chunks":[[[)" + numbers(32) + "],[1,2]]]}}",
       "Chunks { chunks: [ChunkData { hash: [" +
           [] {
             // The spaced debug form of an all-zero hash, needed because the input uses
             // numbers(32), which has no spaces.
             std::string s;
             for (int i = 0; i < 32; ++i) s += (i ? ", 0" : "0");
             return s;
           }() +
           "], data: [1, 2] }] }"},
      {R"({"Chunks":{"chunks":[{"hash":[)" + numbers(32) + R"(]}]}})",
       "error: missing field `data` at line 1 column 95"},
      {R"({"Chunks":{"chunks":[{"data":[],"hash":[)" + numbers(32) + R"(],"data":[]}]}})",
       "error: duplicate field `data` at line 1 column 111"},
      {R"({"Chunks":{"chunks":[[[)" + numbers(32) + "]]]}}",
       "error: invalid length 1, expected struct ChunkData with 2 elements at line 1 column 88"},
      {R"({"Chunks":{"chunks":[{"hash":[)" + numbers(32) + R"(],"data":[1,-1]}]}})",
       "error: invalid value: integer `-1`, expected u8 at line 1 column 107"},
      {R"({"Chunks":{"chunks":[{"hash":[)" + numbers(32) + R"(],"data":[1,)",
       "error: EOF while parsing a value at line 1 column 105"},
      {R"({"Chunks":{"chunks":[{"hash":[)" + numbers(32) + R"(],"data":[1)",
       "error: EOF while parsing a list at line 1 column 104"},
  };
  for (const auto& c : cases) EXPECT_EQ(response_outcome(c.text), c.expected) << c.text;
}

// Skipped member values may nest without limit; values read into the message never nest deep
// enough to reach the limit of the reader.
TEST(SyncMessages, SkippedValuesNestWithoutLimit) {
  // Two objects already enclose the skipped value, so 126 lists make 128 levels in all, and the
  // next two depths go just past that. At a million, a reader that called itself once per bracket
  // would need a million nested calls.
  for (std::size_t depth : {126u, 127u, 128u, 1000000u}) {
    const std::string text = R"({"Error":{"x":)" + std::string(depth, '[') +
                             std::string(depth, ']') + R"(,"message":"m"}})";
    EXPECT_EQ(response_outcome(text), R"(Error { message: "m" })") << depth;
  }
  const std::string open_only = R"({"Error":{"x":)" + std::string(1000000, '[');
  // Finding the text at position 0 makes this a prefix check. It fixes the kind of error for lists
  // that never close and leaves the position open.
  EXPECT_EQ(response_outcome(open_only).rfind("error: EOF while parsing a list", 0), 0u);
}

// Every node writes entries in the object form: an Index answer holding more entries than its
// text holds of the shortest such entry is no honest answer, and is refused before it costs
// several times its size in memory.
TEST(SyncMessages, IndexAnswerHoldsNoMoreEntriesThanItsTextCan) {
  const auto index_of = [](const std::string& entry, std::size_t n) {
    std::string t = R"({"Index":{"entries":[)";
    for (std::size_t i = 0; i < n; ++i) t += (i ? "," : "") + entry;
    return t + "]}}";
  };
  const std::string shortest = R"({"path":"","modified":0,"size":0,"chunks":[]})";
  // The entry limit rests on this length, so the constant and the written form must change
  // together. If an entry gained a required field or a shorter spelling, this check would fail
  // before the limit gave puzzling results.
  ASSERT_EQ(shortest.size(), core::kShortestEntryText);
  // Entries in the object form can never pass the limit, however many there are, because each
  // brings at least its own 45 bytes, and the commas and the wrapper come on top.
  for (std::size_t n : {1u, 2u, 1000u}) {
    auto read = read_response(bytes_of(index_of(shortest, n)));
    ASSERT_TRUE(read) << n << ": " << read.error().display();
    EXPECT_EQ(read->get<SyncResponse::Index>()->entries.size(), n);
  }
  // The list form is valid for a single entry but takes only 11 bytes. A thousand of them with 999
  // commas and 24 bytes of wrapper make 12023 bytes, room for at most 267 entries of 45 bytes, so
  // the count gives the answer away.
  const std::string text = index_of(R"(["",0,0,[]])", 1000);
  const std::string outcome = response_outcome(text);
  EXPECT_EQ(
      outcome.rfind(
          "error: more entries than a text of " + std::to_string(text.size()) + " bytes holds", 0),
      0u)
      << outcome.substr(0, 200);
}

// Answers of several megabytes have their chunk data read on several cores; what they read as
// (values and errors, positions included) is what one core reads.
TEST(SyncMessages, LargeChunksAnswersReadTheSameOnManyCores) {
  // Each value takes at least one digit and a comma, so one such chunk is more than 1.4 million
  // characters of text, and the six in tail are more than 8.6 million.
  constexpr std::size_t kBig = 700 * 1024;  // a few of these pass the size where cores join in
  std::string random_text;
  std::vector<std::uint8_t> random_bytes;
  std::uint32_t x = 1;
  for (std::size_t i = 0; i < kBig; ++i) {
    // Unsigned arithmetic wraps at 32 bits, which is well defined, and the fixed start value gives
    // the same bytes in each run. The top byte is used because the low bits of such a generator
    // repeat after short periods. The first step gives 1015568748, whose top byte is 60.
    x = x * 1664525u + 1013904223u;
    random_bytes.push_back(static_cast<std::uint8_t>(x >> 24));
    random_text += (i ? "," : "") + std::to_string(random_bytes.back());
  }
  const std::string h = "[" + numbers(32, 7) + "]";
  const std::string big = R"({"hash":)" + h + R"(,"data":[)" + random_text + "]}";
  auto answer = [&](const std::vector<std::string>& chunks) {
    std::string t = R"({"Chunks":{"chunks":[)";
    for (std::size_t i = 0; i < chunks.size(); ++i) t += (i ? "," : "") + chunks[i];
    return t + "]}}";
  };
  const std::vector<std::string> tail(6, big);

  // Forms the fast readers do not take, beside ones they do: all read as one core reads them.
  const std::vector<std::string> odd = {
      R"({"hash":)" + h + R"(,"data":[1, 2,3])" + "}",
      R"({"hash":)" + h + R"(,"data" : [0,9,10,99,100,255]})",
      R"({"data":[4,5],"hash":)" + h + "}",
      R"({"hash":)" + h + R"(,"note":"\"data\":[1,2]","data":[]})",
  };
  // The odd forms come first and the big chunks after them, so one answer of ten chunks is large
  // enough as a whole while it mixes both kinds. The order also lets the checks below find each
  // chunk by its index.
  std::vector<std::string> parts = odd;
  parts.insert(parts.end(), tail.begin(), tail.end());
  auto read = read_response(bytes_of(answer(parts)));
  ASSERT_TRUE(read) << read.error().display();
  const auto* chunks = read->get<SyncResponse::Chunks>();
  ASSERT_NE(chunks, nullptr);
  ASSERT_EQ(chunks->chunks.size(), parts.size());
  EXPECT_EQ(chunks->chunks[0].data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(chunks->chunks[1].data, (std::vector<std::uint8_t>{0, 9, 10, 99, 100, 255}));
  EXPECT_EQ(chunks->chunks[2].data, (std::vector<std::uint8_t>{4, 5}));
  // The note holds the characters of a data list inside a string. A search for the key that
  // ignored string boundaries would return 1 and 2 instead of the empty list.
  EXPECT_TRUE(chunks->chunks[3].data.empty());
  for (std::size_t i = odd.size(); i < parts.size(); ++i)
    EXPECT_EQ(chunks->chunks[i].data, random_bytes);

  // A fault in the first chunk: the same error as in a small answer that ends after it.
  for (const std::string fault : {"256", "01", "1,,2", "-1", "1.5", "1,2,", "1]"}) {
    SCOPED_TRACE(fault);
    // The valid 9 puts the fault inside a list that has already begun. The faults cover a value
    // above 255, a leading zero, an empty place, a negative number, a fraction, a trailing comma,
    // and a bracket that closes the list early and leaves a second one over.
    const std::string bad = R"({"hash":)" + h + R"(,"data":[9,)" + fault + "]}";
    // Both answers are identical up to the end of the bad chunk, so the fault lies at the same
    // column in each. The small answer therefore supplies the expected error, and no columns need
    // to be written out here.
    const std::string small_outcome = response_outcome(answer({bad}));
    std::vector<std::string> large = {bad};
    large.insert(large.end(), tail.begin(), tail.end());
    // Without this check, a fault that both reads accepted would pass as two equal messages.
    ASSERT_EQ(small_outcome.rfind("error: ", 0), 0u) << small_outcome;
    const std::string large_outcome = response_outcome(answer(large));
    // Comparing inside EXPECT_TRUE keeps both full strings out of the failure output. If the large
    // answer were read by mistake, its debug text would run to megabytes, so only the first 200
    // characters are shown.
    EXPECT_TRUE(large_outcome == small_outcome)
        << large_outcome.substr(0, 200) << "\n  vs " << small_outcome;
  }
}

TEST(SyncMessages, DebugTexts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {debug_text(SyncRequest{SyncRequest::GetIndex{}}), "GetIndex"},
      {debug_text(SyncRequest{SyncRequest::GetChunks{}}), "GetChunks { hashes: [] }"},
      {debug_text(SyncRequest{SyncRequest::Handshake{"n\"\\\n", "i", "d"}}),
       R"(Handshake { network_id: "n\"\\\n", node_id: "i", node_name: "d" })"},
      {debug_text(SyncResponse{SyncResponse::Error{"Store not available"}}),
       R"(Error { message: "Store not available" })"},
      {debug_text(SyncResponse{SyncResponse::HandshakeOk{"0123456789abcdef", "desk"}}),
       R"(HandshakeOk { node_id: "0123456789abcdef", node_name: "desk" })"},
      {debug_text(SyncResponse{SyncResponse::HandshakeRejected{"r"}}),
       R"(HandshakeRejected { reason: "r" })"},
      {debug_text(SyncResponse{SyncResponse::Index{{FileEntry{"notes.txt", 1700000000, 0, {}}}}}),
       R"(Index { entries: [FileEntry { path: "notes.txt", modified: 1700000000, size: 0, chunks: [] }] })"},
      {debug_text(SyncResponse{SyncResponse::Chunks{}}), "Chunks { chunks: [] }"},
      {debug_text(ChunkData{ChunkHash{}, {7, 200}}), "ChunkData { hash: [0" +
                                                         std::string().append([] {
                                                           // Starts at 1 because the literal before it already
                                                           // holds the first zero, which makes 32 in all.
                                                           std::string s;
                                                           for (int i = 1; i < 32; ++i) s += ", 0";
                                                           return s;
                                                         }()) +
                                                         "], data: [7, 200] }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);

  const auto with_refs = debug_text(SyncResponse{SyncResponse::Index{
      {FileEntry{"a", 1, 2, {ChunkRef{ChunkHash{}, 3, {}}, ChunkRef{ChunkHash{}, 4, {"x"}}}}}}});
  // Debug text shows hints even when they are empty, unlike the JSON form. The searched pieces
  // begin after the hash, so they check the size, the hints and the separator without spelling out
  // 32 zeros.
  EXPECT_NE(with_refs.find(", size: 3, hints: [] }, ChunkRef"), std::string::npos) << with_refs;
  EXPECT_NE(with_refs.find(", size: 4, hints: [\"x\"] }] }] }"), std::string::npos) << with_refs;
}

}  // namespace
}  // namespace vesko::sync
