/*
 * Checks the JSON text of sync messages in both directions, first through SyncCodec's static
 * functions and then through SyncWireCodec, which carries the same messages inside std::any and
 * writes into a buffer the caller owns. Failures come back as results holding an IoError, so a
 * test asserts the result before it reads the value or the error. The error texts are compared
 * word for word, positions included.
 */
#include "vesko-sync/codec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_bytes.hpp"

namespace vesko::sync {
namespace {

using testing::bytes_of;

using base::IoErrorKind;

// 67108864 bytes, which is also the column where the cut text below ends.
constexpr std::size_t kCap = SyncCodec::MAX_MESSAGE_SIZE;

// An Error answer whose JSON text is exactly `size` bytes.
std::string error_text_of_size(std::size_t size) {
  // The head is 21 bytes and the tail 3, so `size` must be at least 24: anything less wraps the
  // unsigned subtraction into a huge length.
  const std::string head = R"({"Error":{"message":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(SyncCodec, GetIndexIsTenBytes) {
  // A request without fields is a bare JSON string: eight letters and two quotes.
  EXPECT_EQ(SyncCodec::encode(SyncRequest{SyncRequest::GetIndex{}}), "\"GetIndex\"");
}

TEST(SyncCodec, MessagesRoundTrip) {
  // The bytes 0 and 255 are the ends of the range.
  const SyncResponse sent{SyncResponse::Chunks{{ChunkData{ChunkHash{1, 2, 3}, {0, 255, 7}}}}};
  auto got = SyncCodec::decode_response(bytes_of(SyncCodec::encode(sent)));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, sent);
  const SyncRequest hello{SyncRequest::Handshake{"net", "id", "name"}};
  auto back = SyncCodec::decode_request(bytes_of(SyncCodec::encode(hello)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, hello);
}

TEST(SyncCodec, DecodeFailures) {
  struct Case {
    const char* name;
    std::string text;
    std::string display;
  };
  // Columns count from 1 and name the offending byte: the object is 25 characters long, so the x
  // after it is at column 26. Empty input has no such byte and gives column 0.
  const Case cases[] = {
      {"empty stream", "", "EOF while parsing a value at line 1 column 0"},
      {"trailing byte", R"({"Error":{"message":"m"}}x)", "trailing characters at line 1 column 26"},
      {"wrong kind", R"("Error")", "invalid type: unit variant, expected struct variant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SyncCodec::decode_response(bytes_of(c.text));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), base::IoErrorKind::InvalidData);
    EXPECT_EQ(got.error().display(), c.display);
    // The JSON error stays reachable inside the IoError, so callers need not parse the text to get
    // at it.
    ASSERT_NE(got.error().json(), nullptr);
    EXPECT_EQ(got.error().json()->display(), c.display);
  }
  EXPECT_EQ(
      SyncCodec::decode_request(bytes_of("")).error().debug(),
      R"(Custom { kind: InvalidData, error: Error("EOF while parsing a value", line: 1, column: 0) })");
}

// The stack hands the codec at most MAX_MESSAGE_SIZE bytes of an answer: a text of exactly that
// size reads, one a byte longer arrives cut and fails at the cap.
TEST(SyncCodec, TextsAtTheCap) {
  const std::string exact = error_text_of_size(kCap);
  auto got = SyncCodec::decode_response(bytes_of(exact));
  ASSERT_TRUE(got) << got.error().display();
  // Everything but the 24 bytes around it is message, so nothing was cut.
  EXPECT_EQ(got->get<SyncResponse::Error>()->message.size(), kCap - 24);

  const std::string over = error_text_of_size(kCap + 1);
  // Only the last closing brace is lost: the inner object is complete, the outer one is not, hence
  // the end of input while parsing an object.
  auto cut = SyncCodec::decode_response(bytes_of(over).first(kCap));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(cut.error().display(), "EOF while parsing an object at line 1 column 67108864");
}

TEST(SyncWireCodec, CarriesMessagesAsAny) {
  SyncWireCodec wire;
  p2p::Bytes bytes;
  ASSERT_TRUE(wire.encode_request(std::any(SyncRequest{SyncRequest::GetIndex{}}), bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "\"GetIndex\"");
  auto back = wire.decode_request(bytes);
  ASSERT_TRUE(back);
  // The pointer form of any_cast gives null for another type instead of throwing.
  EXPECT_TRUE(std::any_cast<SyncRequest>(&*back)->get<SyncRequest::GetIndex>());

  auto bad = wire.decode_response(p2p::Bytes{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), base::IoErrorKind::InvalidData);
  EXPECT_EQ(bad.error().display(), "EOF while parsing a value at line 1 column 0");
  // The stack shows this inside "Io(...)": the JSON error keeps its structured form there.
  EXPECT_EQ(
      bad.error().debug(),
      R"(Custom { kind: InvalidData, error: Error("EOF while parsing a value", line: 1, column: 0) })");
  p2p::Bytes unused;
  // An any that holds no SyncResponse is refused through the result, not by an exception.
  EXPECT_FALSE(wire.encode_response(std::any(42), unused));
}

// The stack hands the same buffer back for the next message: what an earlier, larger message
// left in its room never shows in the next one.
TEST(SyncWireCodec, ReusedBufferGivesTheSameText) {
  SyncWireCodec wire;
  SyncResponse::Chunks chunks;
  for (int i = 0; i < 3; ++i) {
    ChunkData c;
    c.hash.fill(static_cast<std::uint8_t>(i));
    // Lengths and fill bytes differ per chunk, so mixed-up chunks would not compare equal.
    c.data.assign(1000 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(200 + i));
    chunks.chunks.push_back(std::move(c));
  }
  const SyncResponse big{chunks};
  const SyncResponse small{SyncResponse::Error{"x"}};
  p2p::Bytes buffer;
  // Large, small, large: the second message has to shrink the text to 25 bytes, and the third has
  // to grow it again over what the second left.
  for (const SyncResponse* m : {&big, &small, &big}) {
    // Empties the buffer but keeps its room, so the older bytes are still in memory behind the new
    // text.
    buffer.clear();
    ASSERT_TRUE(wire.encode_response(std::any(*m), buffer));
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), to_json(*m));
    auto back = wire.decode_response(buffer);
    ASSERT_TRUE(back);
    EXPECT_EQ(*std::any_cast<SyncResponse>(&*back), *m);
  }
}

}  // namespace
}  // namespace vesko::sync
