/*
 * Puts requests straight to a Responder, with no network between, and mostly compares the answers
 * after a trip through their JSON text. A peer has to pass the handshake before it gets index or
 * chunks, so the tests with a store send one first and drop its answer. Those tests then check
 * which chunks and entries come back, in what order, and where a large answer stops.
 */
#include "vesko-sync/responder.hpp"

#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <memory>

#include "support/log_capture.hpp"
#include "support/scripted_network.hpp"
#include "support/temp_store.hpp"
#include "vesko-sync/codec.hpp"

namespace vesko::sync {
namespace {

using testing::test_peer;

// The response the asking side reads of an answer.
SyncResponse sent(Responder::Answer answer) {
  const std::string text = answer_text(std::move(answer));
  auto back = SyncCodec::decode_response(dravo::as_bytes(text));
  // A text that does not decode fails the test here and yields a default response; a fatal
  // assertion cannot be used in a function that returns a value.
  EXPECT_TRUE(back) << back.error().display();
  return back ? std::move(*back) : SyncResponse{};
}

TEST(Responder, HandshakeGatesIndexAndChunks) {
  Responder r(NetworkConfig{"home", "id1", "desk"}, std::nullopt);
  const auto p1 = test_peer(1), p2 = test_peer(2);
  struct Step {
    p2p::PeerId peer;
    SyncRequest request;
    std::string answer;
  };
  // One conversation with one Responder, so the order counts: p1 is refused until its network id
  // matches exactly, a capital or a trailing space being enough to fail. There is no store, so
  // "Store not available" marks a request that got past the gate. p2 is still refused at the end,
  // because acceptance belongs to the peer that shook hands.
  const Step steps[] = {
      {p1, {SyncRequest::GetIndex{}}, R"(Error { message: "Handshake required" })"},
      {p1, {SyncRequest::GetChunks{}}, R"(Error { message: "Handshake required" })"},
      // Neither id appears in the reason: ours is the network's credential.
      {p1,
       {SyncRequest::Handshake{"Home", "id2", "lap"}},
       R"(HandshakeRejected { reason: "Network ID mismatch: the network ids differ" })"},
      {p1,
       {SyncRequest::Handshake{"home ", "id2", "lap"}},
       R"(HandshakeRejected { reason: "Network ID mismatch: the network ids differ" })"},
      {p1, {SyncRequest::GetIndex{}}, R"(Error { message: "Handshake required" })"},
      {p1,
       {SyncRequest::Handshake{"home", "id2", "lap"}},
       R"(HandshakeOk { node_id: "id1", node_name: "desk" })"},
      {p1, {SyncRequest::GetIndex{}}, R"(Error { message: "Store not available" })"},
      {p1, {SyncRequest::GetChunks{}}, R"(Error { message: "Store not available" })"},
      {p2, {SyncRequest::GetIndex{}}, R"(Error { message: "Handshake required" })"},
  };
  for (const auto& s : steps) EXPECT_EQ(debug_text(sent(r.answer(s.peer, s.request))), s.answer);
  EXPECT_TRUE(r.accepted(p1));
  EXPECT_FALSE(r.accepted(p2));
}

TEST(Responder, ChunksInRequestOrderSkippingUnreadable) {
  testing::TempStore home;
  const ChunkHash a{1}, b{2}, c{3};
  ASSERT_TRUE(home.store().write_chunk(a, std::vector<std::uint8_t>{7}));
  ASSERT_TRUE(home.store().write_chunk(c, std::vector<std::uint8_t>{9, 9}));
  Responder r(NetworkConfig{"n", "i", "d"}, home.store());
  r.answer(test_peer(1), {SyncRequest::Handshake{"n", "x", "y"}});
  // b was never written, so it is left out without an error, and a, asked for twice, is sent
  // twice: the data come back as 7, then 9 9, then 7.
  const auto got = sent(r.answer(test_peer(1), {SyncRequest::GetChunks{{a, b, c, a}}}));
  const auto expected = SyncResponse{
      SyncResponse::Chunks{{ChunkData{a, {7}}, ChunkData{c, {9, 9}}, ChunkData{a, {7}}}}};
  EXPECT_EQ(got, expected);
  // Chunk files alone make no index entry; no file was put in this store.
  EXPECT_EQ(debug_text(sent(r.answer(test_peer(1), {SyncRequest::GetIndex{}}))),
            "Index { entries: [] }");
}

// A peer gets what the index can give; what it cannot is this node's to mend, so it is logged.
TEST(Responder, IndexAnswerHoldsWhatCanBeReadAndLogsTheRest) {
  testing::TempStore home;
  core::DurabilityBarrier none;
  ASSERT_TRUE(home.store().put_file(core::FileEntry{"a", 1, 0, {}}, none));
  ASSERT_TRUE(home.store().put_file(core::FileEntry{"c", 2, 0, {}}, none));
  home.put_raw(core::file_key("b"), "not json");
  // Installed before the request, so that the warning raised while answering is caught.
  const auto log = testing::LogCapture::install("vesko_sync::network");
  Responder r(NetworkConfig{"n", "i", "d"}, home.store());
  r.answer(test_peer(1), {SyncRequest::Handshake{"n", "x", "y"}});
  const auto got = sent(r.answer(test_peer(1), {SyncRequest::GetIndex{}}));
  EXPECT_EQ(got, (SyncResponse{SyncResponse::Index{
                     {core::FileEntry{"a", 1, 0, {}}, core::FileEntry{"c", 2, 0, {}}}}}));
  const auto warnings = log->at(logging::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("the file index " + (home.home() / "index.db").string() +
                             " is damaged: 1 entry"),
            std::string::npos)
      << warnings[0];
}

// Blobs of 0xff bytes are the widest JSON there is ("255," per byte): the answer stops before
// the one that would take it past the read cap, and what it sends still reads back.
TEST(Responder, ChunksAnswerStaysUnderTheReadCap) {
  testing::TempStore home;
  // Each blob takes about 16 MiB as text, so three come to about 48 MiB and all five to about 80
  // MiB.
  const std::vector<std::uint8_t> blob(4u << 20, 0xff);
  std::vector<ChunkHash> hashes;
  for (std::uint8_t i = 1; i <= 5; ++i) {
    hashes.push_back(ChunkHash{i});
    ASSERT_TRUE(home.store().write_chunk(hashes.back(), blob));
  }
  Responder r(NetworkConfig{"n", "i", "d"}, home.store());
  r.answer(test_peer(1), {SyncRequest::Handshake{"n", "x", "y"}});
  const std::string text = answer_text(r.answer(test_peer(1), {SyncRequest::GetChunks{hashes}}));
  auto answer = SyncCodec::decode_response(dravo::as_bytes(text));
  ASSERT_TRUE(answer) << answer.error().display();
  ASSERT_EQ(answer->get<SyncResponse::Chunks>()->chunks.size(), 3u);
  EXPECT_LE(text.size(), SyncCodec::MAX_MESSAGE_SIZE);
  // The answer must not stop too early either: the bound for one more blob would take it past the
  // cap.
  EXPECT_GT(text.size() + chunk_json_bound(blob.size()), SyncCodec::MAX_MESSAGE_SIZE);
}

}  // namespace
}  // namespace vesko::sync
