#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "vesko-core/chunk_files.hpp"
#include "vesko-sync/responder.hpp"

namespace vesko::sync {
namespace {

TEST(Responder, HandshakeGatesIndexAndChunks) {
  Responder r(NetworkConfig{"home", "id1", "desk"}, std::nullopt);
  struct Step {
    std::string peer;
    SyncRequest request;
    std::string answer;
  };
  const Step steps[] = {
      {"p1", {SyncRequest::GetIndex{}}, R"(Error { message: "Handshake required" })"},
      {"p1", {SyncRequest::GetChunks{}}, R"(Error { message: "Handshake required" })"},
      {"p1", {SyncRequest::Handshake{"Home", "id2", "lap"}},
       R"(HandshakeRejected { reason: "Network ID mismatch: the network ids differ" })"},
      {"p1", {SyncRequest::GetIndex{}}, R"(Error { message: "Handshake required" })"},
      {"p1", {SyncRequest::Handshake{"home", "id2", "lap"}}, R"(HandshakeOk { node_id: "id1", node_name: "desk" })"},
      {"p1", {SyncRequest::GetIndex{}}, R"(Error { message: "Store not available" })"},
      {"p1", {SyncRequest::GetChunks{}}, R"(Error { message: "Store not available" })"},
      {"p2", {SyncRequest::GetIndex{}}, R"(Error { message: "Handshake required" })"},
  };
  for (const auto& s : steps) EXPECT_EQ(debug_text(r.answer(s.peer, s.request)), s.answer);
  EXPECT_TRUE(r.accepted("p1"));
  EXPECT_FALSE(r.accepted("p2"));
}

}  // namespace
}  // namespace vesko::sync

namespace vesko::sync {
namespace {

TEST(Responder, ChunksInRequestOrderSkippingUnreadable) {
  const auto home = std::filesystem::temp_directory_path() / ("vesko-sync-responder-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  {
    auto store = core::Store::open_at(home);
    ASSERT_TRUE(store) << store.error().display();
    const ChunkHash a{1}, b{2}, c{3};
    ASSERT_TRUE(core::write_chunk_file(core::chunk_path(store->data_dir(), a), std::vector<std::uint8_t>{7}));
    ASSERT_TRUE(core::write_chunk_file(core::chunk_path(store->data_dir(), c), std::vector<std::uint8_t>{9, 9}));
    Responder r(NetworkConfig{"n", "i", "d"}, *store);
    r.answer("p", {SyncRequest::Handshake{"n", "x", "y"}});
    const auto got = r.answer("p", {SyncRequest::GetChunks{{a, b, c, a}}});
    const auto expected = SyncResponse{SyncResponse::Chunks{{ChunkData{a, {7}}, ChunkData{c, {9, 9}}, ChunkData{a, {7}}}}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(debug_text(r.answer("p", {SyncRequest::GetIndex{}})), "Index { entries: [] }");
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace vesko::sync
