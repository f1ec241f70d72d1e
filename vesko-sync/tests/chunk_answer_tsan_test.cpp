#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <random>
#include <string>

#include "support/temp_store.hpp"
#include "support/test_bytes.hpp"
#include "vesko-sync/chunk_answer.hpp"
#include "vesko-sync/codec.hpp"

namespace vesko::sync {
namespace {

using testing::random_bytes;

struct Sent {
  std::string text;
  std::size_t pieces = 0;
  std::size_t largest = 0;
};

// Also checks that the body names its last piece, which lets the stream's end go out with it.
Sent drain(p2p::ResponseBody& body) {
  Sent s;
  p2p::Bytes piece;
  bool told_last = false;
  for (;;) {
    piece.clear();
    auto more = body.next(piece);
    EXPECT_TRUE(more);
    if (!more || !*more) {
      EXPECT_EQ(told_last, s.pieces > 0) << "the last piece was not named";
      return s;
    }
    EXPECT_FALSE(told_last) << "a piece came after the one named last";
    told_last = body.complete();
    ++s.pieces;
    s.largest = std::max(s.largest, piece.size());
    s.text.append(piece.begin(), piece.end());
  }
}

// The text sent piece by piece is the whole writer's text of the same blobs, whatever the
// blobs' sizes against the pieces, with missing and repeated hashes, read ahead or not, into
// pooled buffers or not; no piece is much larger than the piece size.
TEST(ChunkAnswer, PiecesJoinIntoTheWholeWritersText) {
  const std::size_t piece_bytes = kChunkPieceSize / 4;  // about one piece of text
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // blob sizes; SIZE_MAX: a hash with no chunk file
  };
  constexpr std::size_t kMissing = SIZE_MAX;
  const Case cases[] = {
      {"nothing asked", {}},
      {"nothing readable", {kMissing, kMissing}},
      {"an empty blob", {0}},
      {"small blobs around an empty one", {1, 0, 7, kMissing, 3}},
      {"a blob near one piece", {piece_bytes - 1, piece_bytes, piece_bytes + 1}},
      {"blobs over several pieces", {3 * piece_bytes + 17, 0, 1 << 20, kMissing, 5}},
  };
  asio::thread_pool readers(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempStore home;
    SyncResponse::Chunks whole;
    std::vector<ChunkHash> hashes;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      ChunkHash hash{};
      hash[0] = static_cast<std::uint8_t>(i + 1);
      hash[31] = 0xff;
      hashes.push_back(hash);
      if (c.sizes[i] == kMissing) continue;
      auto blob = random_bytes(c.sizes[i], static_cast<unsigned>(i));
      ASSERT_TRUE(home.store().write_chunk(hash, blob));
      whole.chunks.push_back(ChunkData{hash, std::move(blob)});
    }
    // The first hash again at the end: served twice.
    if (!hashes.empty()) {
      hashes.push_back(hashes.front());
      if (c.sizes.front() != kMissing) whole.chunks.push_back(whole.chunks.front());
    }
    const std::string expected = to_json(SyncResponse{whole});
    auto pool = std::make_shared<BlobPool>(4);
    for (int variant = 0; variant < 3; ++variant) {
      SCOPED_TRACE(variant);
      auto body = variant == 0 ? chunk_answer_body({home.store(), hashes})
                  : variant == 1
                      ? chunk_answer_body({home.store(), hashes}, pool)
                      : chunk_answer_body({home.store(), hashes}, pool, readers.get_executor());
      const Sent sent = drain(*body);
      EXPECT_EQ(sent.text, expected);
      EXPECT_LE(sent.largest, kChunkPieceSize + 1024);
      EXPECT_LE(pool->held(), 4u);
    }
  }
  readers.join();
}

// A body dropped half way (the requester gone) leaves its reads ahead to finish on their own.
TEST(ChunkAnswer, DroppedHalfWayWhileReadingAhead) {
  testing::TempStore home;
  std::vector<ChunkHash> hashes;
  for (std::uint8_t i = 1; i <= 6; ++i) {
    hashes.push_back(ChunkHash{i});
    ASSERT_TRUE(home.store().write_chunk(hashes.back(), random_bytes(200'000, i)));
  }
  asio::thread_pool readers(2);
  auto pool = std::make_shared<BlobPool>(8);
  {
    auto body = chunk_answer_body({home.store(), hashes}, pool, readers.get_executor());
    p2p::Bytes piece;
    ASSERT_TRUE(body->next(piece));
    EXPECT_FALSE(piece.empty());
  }
  readers.join();
  EXPECT_LE(pool->held(), 8u);
}

// An answer through the codec in the stack's shape: the same text, the blobs back in the pool.
TEST(ChunkAnswer, GoesOutThroughTheWireCodec) {
  testing::TempStore home;
  const ChunkHash a{1}, b{2};
  ASSERT_TRUE(home.store().write_chunk(a, std::vector<std::uint8_t>(5000, 0xab)));
  auto pool = std::make_shared<BlobPool>(2);
  SyncWireCodec wire(pool);
  auto body = wire.response_body(std::any(ChunkAnswer{home.store(), {a, b, a}}));
  ASSERT_TRUE(body);
  const SyncResponse expected{
      SyncResponse::Chunks{{ChunkData{a, std::vector<std::uint8_t>(5000, 0xab)},
                            ChunkData{a, std::vector<std::uint8_t>(5000, 0xab)}}}};
  EXPECT_EQ(drain(**body).text, to_json(expected));
  EXPECT_EQ(pool->held(), 1u);
  // Taken buffers come out empty, whatever they held.
  EXPECT_TRUE(pool->take().empty());

  auto whole = wire.response_body(std::any(SyncResponse{SyncResponse::Error{"x"}}));
  ASSERT_TRUE(whole);
  EXPECT_EQ(drain(**whole).text, R"({"Error":{"message":"x"}})");
}

}  // namespace
}  // namespace vesko::sync
