#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "vesko-sync/codec.hpp"

namespace vesko::sync {
namespace {

constexpr std::size_t kCap = SyncCodec::MAX_MESSAGE_SIZE;

// One direction of a stream in memory: what the writer sends is what the reader gets.
struct Pipe final : ByteStream {
  std::string bytes;
  std::size_t read_pos = 0;
  bool closed = false;
  std::size_t max_write = std::numeric_limits<std::size_t>::max();
  std::size_t max_read = std::numeric_limits<std::size_t>::max();
  std::optional<base::IoError> read_error;
  std::optional<base::IoError> close_error;
  std::size_t furthest_asked = 0;  // read position plus the largest buffer offered

  tl::expected<std::size_t, base::IoError> read(std::span<std::uint8_t> buffer) override {
    if (read_error) return tl::unexpected(*read_error);
    furthest_asked = std::max(furthest_asked, read_pos + buffer.size());
    const std::size_t n = std::min({buffer.size(), bytes.size() - read_pos, max_read});
    std::memcpy(buffer.data(), bytes.data() + read_pos, n);
    read_pos += n;
    return n;
  }
  tl::expected<std::size_t, base::IoError> write(std::span<const std::uint8_t> data) override {
    const std::size_t n = std::min(data.size(), max_write);
    bytes.append(reinterpret_cast<const char*>(data.data()), n);
    return n;
  }
  tl::expected<void, base::IoError> close_write() override {
    if (close_error) return tl::unexpected(*close_error);
    closed = true;
    return {};
  }
};

const SyncCodec codec;
constexpr std::string_view kProtocol = "/sync/1";

// An Error answer whose JSON text is exactly `size` bytes.
std::string error_text_of_size(std::size_t size) {
  const std::string head = R"({"Error":{"message":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(SyncCodec, GetIndexIsTenBytesThenClose) {
  Pipe p;
  p.max_write = 3;  // partial writes are resumed
  ASSERT_TRUE(codec.write_request(kProtocol, p, SyncRequest{SyncRequest::GetIndex{}}));
  EXPECT_EQ(p.bytes, "\"GetIndex\"");
  EXPECT_TRUE(p.closed);
}

TEST(SyncCodec, MessagesCrossThePipe) {
  Pipe p;
  const SyncResponse sent{SyncResponse::Chunks{{ChunkData{ChunkHash{1, 2, 3}, {0, 255, 7}}}}};
  ASSERT_TRUE(codec.write_response(kProtocol, p, sent));
  p.max_read = 5;
  auto got = codec.read_response(kProtocol, p);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, sent);

  Pipe q;
  const SyncRequest hello{SyncRequest::Handshake{"net", "id", "name"}};
  ASSERT_TRUE(codec.write_request(kProtocol, q, hello));
  auto back = codec.read_request(kProtocol, q);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, hello);
}

TEST(SyncCodec, ReadFailures) {
  struct Case {
    const char* name;
    std::string text;
    std::string display;
  };
  const Case cases[] = {
      {"empty stream", "", "EOF while parsing a value at line 1 column 0"},
      {"trailing byte", R"({"Error":{"message":"m"}}x)", "trailing characters at line 1 column 26"},
      {"wrong kind", R"("Error")", "invalid type: unit variant, expected struct variant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    p.bytes = c.text;
    auto got = codec.read_response(kProtocol, p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), base::IoErrorKind::InvalidData);
    EXPECT_EQ(got.error().display(), c.display);
    ASSERT_NE(got.error().json(), nullptr);
    EXPECT_EQ(got.error().json()->display(), c.display);
  }
  Pipe p;
  EXPECT_EQ(codec.read_request(kProtocol, p).error().debug(),
            R"(Custom { kind: InvalidData, error: Error("EOF while parsing a value", line: 1, column: 0) })");
}

TEST(SyncCodec, ReadsAtMostTheCap) {
  {
    Pipe exact;
    exact.bytes = error_text_of_size(kCap);
    auto got = codec.read_response(kProtocol, exact);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->get<SyncResponse::Error>()->message.size(), kCap - 24);
    EXPECT_LE(exact.furthest_asked, kCap);
  }
  {
    Pipe over;
    over.bytes = error_text_of_size(kCap + 1);
    auto got = codec.read_response(kProtocol, over);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), base::IoErrorKind::InvalidData);
    EXPECT_EQ(got.error().display(), "EOF while parsing an object at line 1 column 67108864");
    EXPECT_EQ(over.read_pos, kCap);
    EXPECT_LE(over.furthest_asked, kCap);
  }
}

TEST(SyncCodec, ReadToEndStopsAtTheCapWithoutError) {
  struct Case {
    std::string sent;
    std::size_t cap;
    std::string got;
  };
  const Case cases[] = {
      {"", 4, ""}, {"abc", 4, "abc"}, {"abcd", 4, "abcd"}, {"abcde", 4, "abcd"}, {"abcdefgh", 4, "abcd"},
  };
  for (const auto& c : cases) {
    Pipe p;
    p.bytes = c.sent;
    p.max_read = 3;
    auto got = read_to_end(p, c.cap);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.got);
    EXPECT_LE(p.furthest_asked, c.cap);
  }
}

TEST(SyncCodec, StreamFailuresPassThrough) {
  {
    Pipe p;
    p.read_error = base::IoError::from_errno(ECONNRESET);
    auto got = codec.read_request(kProtocol, p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().io(), base::IoError::from_errno(ECONNRESET));
    EXPECT_EQ(got.error().json(), nullptr);
  }
  {
    Pipe p;
    p.max_write = 0;
    auto got = codec.write_response(kProtocol, p, SyncResponse{SyncResponse::Error{"x"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), base::IoErrorKind::WriteZero);
    EXPECT_FALSE(p.closed);
  }
  {
    Pipe p;
    p.close_error = base::IoError::from_errno(EPIPE);
    auto got = codec.write_request(kProtocol, p, SyncRequest{SyncRequest::GetIndex{}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().io(), base::IoError::from_errno(EPIPE));
  }
}

TEST(SyncWireCodec, CarriesMessagesAsAny) {
  SyncWireCodec wire;
  p2p::Bytes bytes;
  ASSERT_TRUE(wire.encode_request(std::any(SyncRequest{SyncRequest::GetIndex{}}), bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "\"GetIndex\"");
  auto back = wire.decode_request(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::any_cast<SyncRequest>(&*back)->get<SyncRequest::GetIndex>());

  auto bad = wire.decode_response(p2p::Bytes{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), base::IoErrorKind::InvalidData);
  EXPECT_EQ(bad.error().display(), "EOF while parsing a value at line 1 column 0");
  // The stack shows this inside "Io(...)": the JSON error keeps its structured form there.
  EXPECT_EQ(bad.error().debug(),
            R"(Custom { kind: InvalidData, error: Error("EOF while parsing a value", line: 1, column: 0) })");
  p2p::Bytes unused;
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
    c.data.assign(1000 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(200 + i));
    chunks.chunks.push_back(std::move(c));
  }
  const SyncResponse big{chunks};
  const SyncResponse small{SyncResponse::Error{"x"}};
  p2p::Bytes buffer;
  for (const SyncResponse* m : {&big, &small, &big}) {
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
