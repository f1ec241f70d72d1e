// A response read piece by piece reads as the whole text does: values, errors and positions,
// however the text is cut into pieces; and this system's own Chunks answers are read without
// keeping their text.
#include "streamed_response.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/test_bytes.hpp"
#include "vesko-sync/codec.hpp"

namespace vesko::sync {
namespace {

using testing::bytes_of;
using testing::random_bytes;

// Puts a result into one string so that two readers can be compared by it: a response as its JSON,
// an error as both its display and debug texts, so that a difference in either fails the test.
std::string outcome_of(const tl::expected<std::any, base::IoError>& r) {
  if (!r) return "error: " + r.error().display() + " / " + r.error().debug();
  // The pointer form gives null for another type instead of throwing.
  const auto* m = std::any_cast<SyncResponse>(&*r);
  return m ? "ok: " + to_json(*m) : "not a response";
}

// The reference outcome: the whole text decoded at once, with the error taken in its io() form so
// that it prints in the same format as outcome_of.
std::string whole_outcome(const std::string& text) {
  auto m = SyncCodec::decode_response(bytes_of(text));
  if (!m) return "error: " + m.error().io().display() + " / " + m.error().io().debug();
  return "ok: " + to_json(*m);
}

// Feeds `text` in pieces of the given lengths, the last one repeated to the end.
std::string piecewise_outcome(const std::string& text, const std::vector<std::size_t>& lengths,
                              bool* streamed = nullptr) {
  StreamedResponse reader;
  std::size_t at = 0, i = 0;
  while (at < text.size()) {
    // Lengths {13, 1, 64} cut a text of 100 bytes into 13, 1, 64 and 22. The list must not be
    // empty, as size() - 1 would wrap, and its last length must not be zero, or the loop might
    // never end.
    const std::size_t n = std::min(lengths[std::min(i++, lengths.size() - 1)], text.size() - at);
    reader.feed(bytes_of(text).subspan(at, n));
    at += n;
  }
  if (streamed) *streamed = reader.streaming();
  return outcome_of(reader.finish());
}

ChunkData chunk(std::size_t size, std::uint32_t seed) {
  ChunkData c;
  // The hash is random bytes from another seed, not a digest of the data; these tests compare
  // values and do not verify chunks.
  const auto h = random_bytes(32, seed + 1000);
  std::copy(h.begin(), h.end(), c.hash.begin());
  c.data = random_bytes(size, seed);
  return c;
}

std::string chunks_text(std::vector<ChunkData> chunks) {
  return to_json(SyncResponse{SyncResponse::Chunks{std::move(chunks)}});
}

// One-byte pieces put a boundary between all neighbouring bytes; 100000 passes the short texts
// whole, yet still cuts the answer with the 300,000-byte chunk into several pieces.
const std::vector<std::vector<std::size_t>> kCuts = {{1}, {7}, {8}, {9}, {13, 1, 64}, {100000}};

TEST(StreamedResponse, OwnChunksAnswersStreamAndReadBackEqual) {
  std::vector<ChunkData> every_byte{chunk(0, 1)};
  // All byte values in order cover numbers of one, two and three digits. The counter is unsigned
  // because a uint8_t would wrap before reaching 256.
  for (unsigned v = 0; v < 256; ++v) every_byte[0].data.push_back(static_cast<std::uint8_t>(v));
  const std::vector<std::vector<ChunkData>> answers = {
      {},
      {chunk(0, 2)},
      {chunk(1, 3), chunk(0, 4), chunk(2, 5)},
      every_byte,
      {chunk(70'000, 6), chunk(5, 7), chunk(300'000, 8)},
  };
  for (const auto& chunks : answers) {
    const std::string text = chunks_text(chunks);
    SCOPED_TRACE(text.substr(0, 80));
    for (const auto& cut : kCuts) {
      bool streamed = false;
      // The text was written by to_json, so a correct reading written out again must give the same
      // text.
      EXPECT_EQ(piecewise_outcome(text, cut, &streamed), "ok: " + text);
      EXPECT_TRUE(streamed) << "kept the text of its own form, cut by " << cut[0];
    }
  }
}

// Every other form a peer may send, and every fault, read through the general reader.
TEST(StreamedResponse, OtherFormsAndFaultsReadAsTheWholeText) {
  const ChunkData small = chunk(6, 10);
  const std::string own = chunks_text({small, chunk(3, 11)});
  const std::size_t from = own.find(R"("hash":)") + 7;
  // The hash array with both brackets: a list of numbers has no inner bracket, so the first ]
  // closes it.
  const std::string hash = own.substr(from, own.find(']', from) - from + 1);
  const std::vector<std::string> texts = {
      own,
      "",
      " " + own,
      own + " ",
      own + "x",
      own.substr(0, own.size() - 1),
      R"({"Chunks":{"chunks":[{"data":[1,2],"hash":)" + hash + "}]}}",
      R"({"Chunks":{"chunks":[{"hash":)" + hash + R"(,"data":[1, 2]}]}})",
      R"({"Chunks":{"chunks":[[)" + hash + R"(,[5]]]}})",
      R"({"Chunks":{"chunks":[{"hash":)" + hash + R"(,"data":[],"x":{"y":[]}}]}})",
      R"({"Chunks":{"chunks":[]},"more":1})",
      R"({"Chunks":{"chunks":[]}})",
      R"({"Chunks":{"chunks":[]}} )",
      R"({"HandshakeOk":{"node_id":"i","node_name":"n"}})",
      R"({"Error":{"message":"Store not available"}})",
      R"({"Index":{"entries":[]}})",
      R"("GetIndex")",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 100));
    const std::string expected = whole_outcome(text);
    for (const auto& cut : kCuts) EXPECT_EQ(piecewise_outcome(text, cut), expected);
  }
  // The own form cut short at every place, and damaged at every place.
  for (std::size_t at = 0; at < own.size(); ++at) {
    SCOPED_TRACE(at);
    const std::string cut = own.substr(0, at);
    EXPECT_EQ(piecewise_outcome(cut, {3}), whole_outcome(cut));
    for (const char c : {' ', '0', '1', '9', ',', ']', '[', '}', '"', 'x'}) {
      std::string bad = own;
      if (bad[at] == c) continue;
      bad[at] = c;
      // Damage may still leave valid JSON, such as one digit for another; then both readers must
      // give the same changed value.
      const std::string expected = whole_outcome(bad);
      EXPECT_EQ(piecewise_outcome(bad, {1}), expected) << "at " << at << " '" << c << "'";
      EXPECT_EQ(piecewise_outcome(bad, {9}), expected) << "at " << at << " '" << c << "'";
    }
  }
}

// Numbers the bulk path reads, and the faults it hands to the byte steps: the same either way.
TEST(StreamedResponse, DataNumbersOfEveryShapeAgreeWithTheGeneralReader) {
  const std::string head = chunks_text({chunk(0, 12)});
  // The five characters dropped are ]}]}}, the ends of the data array, the chunk, the chunk list
  // and the two outer objects.
  const std::string prefix = head.substr(0, head.size() - 5);  // up to "data":[
  std::vector<std::string> bodies = {
      "0,1,2,3,4,5,6,7,8,9,10,99,100,199,200,249,250,255",
      "255,255,255,255,255,255,255,0",
      "256,1,2,3,4,5,6,7",
      "1,2,3,4,5,6,7,256",
      "01,2,3,4,5,6,7,8",
      "1,2,3,4,5,6,7,00",
      "1,2,3,4,5,6,7,1000",
      "1,2,3,4,5,6,7,8,",
      "1,,2,3,4,5,6,7,8",
      "1,2,3,4,5,6,7,-8",
      "1,2,3,4,5,6,7,8.5",
      "1,2,3,4,5,6,7,8 ",
      "12345678,1",
      "1,2,3,4,5,6,7,8e1",
      "1,2,3,4,5,6,7,8]],",
      ",1,2,3,4,5,6,7,8",
  };
  // Faults deep in a long array, where whole blocks of numbers are read at once.
  const std::string run = "10,200,3,45,6,78,9,100,255,0,1,22,";
  for (const std::string fault : {"256", "01", "1,,2", "-1", "1.5", "1 ", "1000", "]", "00"}) {
    // The run is 34 characters, so skips of 0 to 30 move the fault to seven offsets. Skips 20 and
    // 30 start the body with 00 and with a comma, an earlier fault; the expected outcome comes
    // from the whole reader, so that needs no special case.
    for (std::size_t skip = 0; skip < run.size(); skip += 5)
      bodies.push_back(run.substr(skip) + run + fault + ",2,3,4,5,6,7,8,9,10,11,12,13,14,15");
  }
  for (const auto& body : bodies) {
    // The body is followed by the full ending, by one brace too few, and by nothing.
    for (const std::string& tail : {std::string("]}]}}"), std::string("]}]}"), std::string()}) {
      const std::string text = prefix + body + tail;
      SCOPED_TRACE(text.substr(prefix.size()));
      const std::string expected = whole_outcome(text);
      for (const auto& cut : kCuts) EXPECT_EQ(piecewise_outcome(text, cut), expected);
    }
  }
}

// Long arrays whose numbers take every length at every place in a block, each with at most one
// number out of the compact form, read as the whole text does.
TEST(StreamedResponse, LongRunsOfMixedLengthsWithAFaultAgree) {
  const std::string head = chunks_text({chunk(0, 12)});
  const std::string prefix = head.substr(0, head.size() - 5);  // up to "data":[
  const std::vector<std::string> faults = {"01", "00", "256", "999", "1000", "", "x", "-1", "1]"};
  std::mt19937 gen(11);
  for (int round = 0; round < 600; ++round) {
    std::string body;
    const int count = 20 + static_cast<int>(gen() % 60);
    // Every third round has no fault, as -1 matches no index: 200 of the 600 rounds are well
    // formed.
    const int fault_at = round % 3 == 0 ? -1 : static_cast<int>(gen() % count);
    for (int i = 0; i < count; ++i) {
      if (i) body += ',';
      if (i == fault_at) {
        body += faults[gen() % faults.size()];
        continue;
      }
      // The length is drawn before the value; drawing from 0 to 255 directly would give a single
      // digit only about once in 26 numbers.
      const unsigned digits = 1 + gen() % 3;
      body += std::to_string(digits == 1   ? gen() % 10
                             : digits == 2 ? 10 + gen() % 90
                                           : 100 + gen() % 156);
    }
    const std::string text = prefix + body + "]}]}}";
    SCOPED_TRACE(body);
    const std::string expected = whole_outcome(text);
    for (const auto& cut : kCuts) ASSERT_EQ(piecewise_outcome(text, cut), expected);
  }
}

TEST(StreamedResponse, RandomPiecesOfRandomDamageAgree) {
  std::mt19937 gen(5);
  const std::string own = chunks_text({chunk(40, 13), chunk(0, 14), chunk(25, 15)});
  for (int round = 0; round < 400; ++round) {
    std::string text = own;
    const int faults = static_cast<int>(gen() % 3);
    // The list has 19 characters, so its terminating zero is not picked. Damage comes before the
    // shortening, which can leave the text empty and so make % text.size() a division by zero.
    for (int f = 0; f < faults; ++f) text[gen() % text.size()] = "0123456789,[]{}\" :x"[gen() % 19];
    if (gen() % 4 == 0) text.resize(gen() % text.size());
    std::vector<std::size_t> cut;
    for (int i = 0; i < 20; ++i) cut.push_back(1 + gen() % 24);
    SCOPED_TRACE(text);
    EXPECT_EQ(piecewise_outcome(text, cut), whole_outcome(text));
  }
}

TEST(StreamedResponse, BlobsComeFromThePoolGiven) {
  auto pool = std::make_shared<BlobPool>(4);
  std::vector<std::uint8_t> spare;
  spare.reserve(1 << 20);
  // Taken before the move, to recognise the buffer later. The 5000 bytes fit its 1 MiB capacity,
  // so filling it needs no reallocation and the address holds.
  const auto* memory = spare.data();
  pool->give_back(std::move(spare));
  StreamedResponse reader(pool);
  const std::string text = chunks_text({chunk(5000, 16)});
  reader.feed(bytes_of(text));
  auto r = reader.finish();
  ASSERT_TRUE(r);
  // A reference, because a copied response would hold its data at another address.
  const auto& m = std::any_cast<const SyncResponse&>(*r);
  ASSERT_EQ(m.get<SyncResponse::Chunks>()->chunks.size(), 1u);
  EXPECT_EQ(m.get<SyncResponse::Chunks>()->chunks[0].data.data(), memory);
  // The response still owns the buffer, so the pool holds none.
  EXPECT_EQ(pool->held(), 0u);
}

}  // namespace
}  // namespace vesko::sync
