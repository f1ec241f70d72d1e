/*
 * Checks what a SyncClient asks of a peer and what it leaves in the local store. Most tests give
 * peer_ blobs and an index, call sync(), and compare the counters, the recorded requests, the
 * chunk files, the index records and the log. Each sync() builds a new network and client over the
 * same store, so a second call starts from what the first left. SyncStats lists files applied,
 * chunks received, chunks failed and entries refused, in that order. Other tests put a real
 * Responder behind the codec, or use networks that suspend, to show requests overlapping.
 */
#include "vesko-sync/sync_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/scripted_network.hpp"
#include "support/store_fill.hpp"
#include "support/temp_store.hpp"
#include "vesko-core/chunk.hpp"
#include "vesko-sync/batch_pacer.hpp"
#include "vesko-sync/codec.hpp"
#include "vesko-sync/responder.hpp"

namespace vesko::sync {
namespace {

using core::ChunkRef;
using core::FileEntry;
using logging::Level;
using testing::FakePeer;
using testing::LogCapture;
using testing::make_blob;
using testing::ScriptedNetwork;
using testing::test_peer;

const NetworkConfig kOwn{"vesko-00c0ffee", "own-node", "desk"};

class SyncClientTest : public ::testing::Test {
 protected:
  // One capture serves the whole test, so the lines of several sync() calls pile up in it.
  void SetUp() override { log_ = LogCapture::install("vesko_sync"); }

  // Adds a blob of `size` bytes to the peer and returns its reference.
  ChunkRef blob(std::uint32_t seed, std::size_t size = 64) {
    // The same seed and size give the same blob, so chunks that must differ need different seeds.
    auto [hash, bytes] = make_blob(seed, size);
    peer_.blobs[hash] = bytes;
    return ChunkRef{hash, static_cast<std::uint32_t>(bytes.size()), {}};
  }
  FileEntry file(std::string path, std::vector<ChunkRef> chunks) {
    FileEntry e{std::move(path), 1700000000, 0, std::move(chunks)};
    // Taken from the chunk count, not the blobs: two chunks give CHUNK_SIZE + 1 bytes, although
    // the blobs may be only 64 bytes each.
    e.size = testing::size_for_chunks(e.chunks.size());
    return e;
  }
  // Copies one of the peer's blobs into the local chunk folder.
  void have(const ChunkRef& ref) {
    // The blob must already be in peer_, since at() throws for an unknown hash. A failed
    // ASSERT_TRUE leaves only this helper, and the test goes on.
    ASSERT_TRUE(home_.store().write_chunk(ref.hash, peer_.blobs.at(ref.hash)));
  }
  bool on_disk(const ChunkRef& ref) { return home_.store().has_chunk(ref.hash); }

  // Syncs with the peer through `answer`, by default the fake peer's own answers.
  SyncResult<SyncStats> sync(ScriptedNetwork::Answer answer = {}) {
    // A default Answer holds no function and tests false. The replacement reads peer_ when a
    // request comes in, so it serves whatever the test put there before the call.
    if (!answer)
      answer = [this](const p2p::PeerId&, const SyncRequest& r) -> SyncResult<SyncResponse> {
        return peer_.answer(r);
      };
    auto net = std::make_unique<ScriptedNetwork>(kOwn, std::move(answer));
    // The client owns the network, and net_ only looks into it. The next sync() destroys that
    // client along with its list of sent requests, so net_ must be read before then.
    net_ = net.get();
    client_.emplace(std::move(net), home_.store());
    return testing::run(client_->sync_with_peer(test_peer(7)));
  }

  // Covers only the latest sync(), in the order the requests were sent.
  std::vector<std::size_t> batch_sizes() const {
    std::vector<std::size_t> out;
    for (const auto& [peer, r] : net_->sent) {
      if (auto* g = r.get<SyncRequest::GetChunks>()) out.push_back(g->hashes.size());
    }
    return out;
  }
  std::vector<std::string> local_paths() {
    auto files = home_.store().list_files();
    EXPECT_TRUE(files);
    std::vector<std::string> out;
    for (const auto& f : *files) out.push_back(f.path);
    return out;
  }

  // Declared before client_, so the store outlives the client that was built on it.
  testing::TempStore home_;
  FakePeer peer_;
  std::shared_ptr<LogCapture> log_;
  ScriptedNetwork* net_ = nullptr;
  std::optional<SyncClient> client_;
};

TEST_F(SyncClientTest, EmptyIndexAsksForNothing) {
  auto stats = sync();
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(*stats, SyncStats{});
  // The handshake and the index request are the whole exchange; a third request would be a chunk
  // batch with nothing in it.
  ASSERT_EQ(net_->sent.size(), 2u);
  EXPECT_EQ(net_->sent[0].first, test_peer(7));
  EXPECT_EQ(net_->sent[0].second,
            (SyncRequest{SyncRequest::Handshake{kOwn.network_id, kOwn.node_id, kOwn.node_name}}));
  EXPECT_EQ(net_->sent[1].second, SyncRequest{SyncRequest::GetIndex{}});
  // This compares the full Info list, so an added or moved line fails here. Later tests rely on
  // the same order when they pick a line by position, such as [3] for the chunks needed.
  EXPECT_EQ(log_->at(Level::Info), (std::vector<std::string>{
                                       "Handshake successful with laptop (peer-node)",
                                       "Syncing from laptop (peer-node)",
                                       "Received index with 0 entries from peer",
                                       "Need 0 chunks for 0 files",
                                       "Sync complete: 0 files, 0 chunks received, 0 failed",
                                   }));
}

TEST_F(SyncClientTest, PeerNamesReachTheLogWithoutControlCharacters) {
  peer_.node_name = "nas\x1b[2J";
  ASSERT_TRUE(sync());
  // The escape byte becomes U+FFFD, which is EF BF BD in UTF-8. The printable rest of the
  // sequence, [2J, stays as it was.
  EXPECT_EQ(log_->at(Level::Info)[0], "Handshake successful with nas\xEF\xBF\xBD[2J (peer-node)");
}

TEST_F(SyncClientTest, NothingMissingAppliesWithoutChunkRequests) {
  const auto a = blob(1), b = blob(2);
  have(a);
  have(b);
  // empty.txt has no chunks, so it counts as complete and must be applied without any blob behind
  // it.
  peer_.index = {file("docs/a.txt", {a, b}), file("empty.txt", {})};
  auto stats = sync();
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(*stats, (SyncStats{2, 0, 0, 0}));
  EXPECT_TRUE(batch_sizes().empty());
  EXPECT_EQ(local_paths(), (std::vector<std::string>{"docs/a.txt", "empty.txt"}));
  // A second run finds both records and has nothing to do.
  stats = sync();
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, SyncStats{});
}

TEST_F(SyncClientTest, FetchesOnlyMissingChunksThenApplies) {
  const auto a = blob(1), b = blob(2), c = blob(3);
  have(a);
  // Of these five references, a is already on disk and b appears twice, which leaves b and c to
  // request once each. File three needs no fetch at all but is still applied.
  peer_.index = {file("one", {a, b}), file("two", {b, c}), file("three", {a})};
  auto stats = sync();
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(*stats, (SyncStats{3, 2, 0, 0}));
  ASSERT_EQ(batch_sizes(), std::vector<std::size_t>{2});
  // Requests 0 and 1 are the handshake and the index, so the first chunk batch is at 2.
  EXPECT_EQ(net_->sent[2].second, (SyncRequest{SyncRequest::GetChunks{{b.hash, c.hash}}}));
  for (const auto& ref : {b, c}) {
    auto stored = home_.store().read_chunk(ref.hash);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, peer_.blobs.at(ref.hash));
  }
  auto files = home_.store().list_files();
  ASSERT_TRUE(files);
  // The store lists entries by path, so three comes before two although the peer sent it last.
  EXPECT_EQ(*files, (std::vector<FileEntry>{peer_.index[0], peer_.index[2], peer_.index[1]}));
  EXPECT_EQ(log_->at(Level::Info)[3], "Need 2 chunks for 3 files");
  EXPECT_EQ(log_->at(Level::Debug), std::vector<std::string>{"Requesting batch of 2 chunks"});
}

// What a peer may get wrong about one chunk, and what the client makes of it: only a blob that
// was asked for and hashes to its name is stored and counted received.
TEST_F(SyncClientTest, ChunkOutcomes) {
  const auto good = blob(1), bad = blob(2), omitted = blob(3), stray = blob(4);
  peer_.index = {file("good", {good}), file("bad", {bad}), file("omitted", {omitted})};
  // Has the same 64 bytes in length as the blob it replaces, so only the digest can tell them
  // apart.
  const auto wrong = make_blob(99, 64).second;
  auto stats = sync([&](const p2p::PeerId&, const SyncRequest& r) -> SyncResult<SyncResponse> {
    auto answer = peer_.answer(r);
    if (auto* chunks = answer.get<SyncResponse::Chunks>()) {
      std::vector<ChunkData> edited;
      for (auto& c : chunks->chunks) {
        if (c.hash == omitted.hash) continue;
        if (c.hash == bad.hash) c.data = wrong;
        edited.push_back(c);
      }
      edited.push_back(edited.front());  // the same good chunk again: stored and counted once
      edited.push_back(ChunkData{stray.hash, peer_.blobs.at(stray.hash)});
      chunks->chunks = edited;
    }
    return answer;
  });
  ASSERT_TRUE(stats) << stats.error().display();
  // The file and the received chunk are both good, and the failure is bad. The omitted chunk, the
  // repeated one and the stray one change no counter.
  EXPECT_EQ(*stats, (SyncStats{1, 1, 1, 0}));
  EXPECT_TRUE(on_disk(good));
  EXPECT_FALSE(on_disk(bad));
  EXPECT_FALSE(on_disk(omitted));
  EXPECT_FALSE(on_disk(stray));
  EXPECT_EQ(local_paths(), std::vector<std::string>{"good"});
  // The phrase stands twice because the log line puts it before the error's text, and this error
  // begins with the same words. A failed write, tested further down, shows the prefix once.
  const std::string expected_warn =
      "Chunk verification failed: Chunk verification failed: expected " +
      core::chunk_hash_hex(bad.hash) + ", got " + core::chunk_hash_hex(core::chunk_hash_of(wrong));
  EXPECT_EQ(log_->at(Level::Warn), std::vector<std::string>{expected_warn});
  const auto debug = log_->at(Level::Debug);
  for (const std::string line :
       {"Skipping entry bad: missing chunks", "Skipping entry omitted: missing chunks"}) {
    EXPECT_NE(std::find(debug.begin(), debug.end(), line), debug.end()) << line;
  }
}

// Entries this system could not have written are refused one by one, each logged once with a
// printable path; the rest of the index applies, and nothing of a refused entry is fetched.
TEST_F(SyncClientTest, MalformedEntriesAreRefusedAndTheRestApplies) {
  const auto good = blob(1), refused_only = blob(2);
  FileEntry wraps = file("wraps", {refused_only});
  // A chunk count that adds before it divides would wrap on this size and come out tiny, so the
  // size itself has to be refused.
  wraps.size = UINT64_MAX;
  FileEntry too_many_hints = file("hinted", {refused_only});
  too_many_hints.chunks[0].hints.assign(core::kMaxHints + 1, "");
  FileEntry oversized_blob = file("big-blob", {refused_only});
  // Declares 12 << 20 = 12582912 bytes for a blob that has 64, so the entry is refused for its
  // claim alone, before any chunk is requested.
  oversized_blob.chunks[0].size = 12u << 20;
  // The eight bad entries come first, so the two good ones are applied only if each refusal moves
  // on to the next entry. The explicit length of 3 keeps the NUL inside the path, where a plain
  // literal would end.
  peer_.index = {file("..", {}),
                 file("/etc/passwd", {}),
                 file("", {}),
                 file(std::string("a\0b", 3), {}),
                 file("esc\x1b[2J/" + std::string(300, 'x'), {}),
                 wraps,
                 too_many_hints,
                 oversized_blob,
                 file("fine/good", {good}),
                 file("fine/empty", {})};
  auto stats = sync();
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(*stats, (SyncStats{2, 1, 0, 8}));
  EXPECT_EQ(local_paths(), (std::vector<std::string>{"fine/empty", "fine/good"}));
  // Three refused entries name this chunk and no good one does, so finding it on disk would mean a
  // refused entry was fetched.
  EXPECT_FALSE(on_disk(refused_only));
  const auto warn = log_->at(Level::Warn);
  // Eight warnings in index order, one for each refused entry, and then the summary at [8].
  ASSERT_EQ(warn.size(), 9u);
  EXPECT_EQ(warn[0], "Refused index entry ..: path component \"..\"");
  // The literal is split because a hex escape takes in every hex digit that follows, and the b
  // would be one.
  EXPECT_EQ(warn[3],
            "Refused index entry a\xEF\xBF\xBD"
            "b: path contains a NUL byte");
  // The path has 8 + 300 = 308 bytes and is cut after 200 of them, the first 8 and 192 of the x's.
  // The reason names the component after the slash, which has 300.
  EXPECT_EQ(warn[4], "Refused index entry esc\xEF\xBF\xBD[2J/" + std::string(192, 'x') +
                         "\u2026 (308 bytes): path component of 300 bytes");
  EXPECT_EQ(warn[5], "Refused index entry wraps: size 18446744073709551615 beyond any file");
  EXPECT_EQ(warn[8], "Refused 8 index entries of this peer");
}

// A chunk that hashes to its name but is larger than any blob the codec makes is not stored.
TEST_F(SyncClientTest, ChunkLargerThanAnyBlobIsRefused) {
  auto [hash, bytes] = make_blob(5, core::max_blob_size() + 1);
  peer_.blobs[hash] = bytes;
  // The reference declares only 1000 bytes, so the entry itself is accepted, as the zero in the
  // refused count shows. It is the size of the blob that arrives that gets it turned down.
  peer_.index = {file("f", {ChunkRef{hash, 1000, {}}})};
  auto stats = sync();
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(*stats, (SyncStats{0, 0, 1, 0}));
  EXPECT_FALSE(home_.store().has_chunk(hash));
  EXPECT_TRUE(local_paths().empty());
}

TEST_F(SyncClientTest, ChunkThatCannotBeWrittenCountsAsFailed) {
  const auto a = blob(1);
  peer_.index = {file("a", {a})};
  // A file where the chunk's folder should be.
  const auto dir = home_.chunk_file(a.hash).parent_path();
  // A plain file under the folder's name makes the write fail whatever rights the test runs with.
  // The temporary stream closes at the end of the statement, so the file is in place before the
  // sync.
  std::ofstream(dir.string()) << "x";
  auto stats = sync();
  ASSERT_TRUE(stats) << stats.error().display();
  // A chunk that cannot be written locally counts like a bad one: the sync still succeeds, but its
  // file is not applied.
  EXPECT_EQ(*stats, (SyncStats{0, 0, 1, 0}));
  const auto warn = log_->at(Level::Warn);
  ASSERT_EQ(warn.size(), 1u);
  // Only the start is compared, because the rest is the text of the IO error.
  EXPECT_TRUE(warn[0].starts_with("Chunk verification failed: Core error: IO error: ")) << warn[0];
  EXPECT_TRUE(local_paths().empty());
}

TEST_F(SyncClientTest, BatchesByCountInNeededOrder) {
  std::vector<ChunkRef> refs;
  for (std::uint32_t i = 0; i < 250; ++i) refs.push_back(blob(i));
  peer_.index = {file("big", refs)};
  auto stats = sync();
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(*stats, (SyncStats{1, 250, 0, 0}));
  // The blobs have 64 bytes, so the limit of 100 hashes decides the batches: 100 + 100 + 50 = 250.
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{100, 100, 50}));
  std::vector<core::ChunkHash> asked;
  for (const auto& [peer, r] : net_->sent) {
    if (auto* g = r.get<SyncRequest::GetChunks>())
      asked.insert(asked.end(), g->hashes.begin(), g->hashes.end());
  }
  std::vector<core::ChunkHash> order;
  for (const auto& ref : refs) order.push_back(ref.hash);
  // Joined together, the batches must give back the entry's own chunk order, with nothing lost or
  // repeated where one batch ends and the next begins.
  EXPECT_EQ(asked, order);
}

// A peer that fails mid-way leaves the chunk files of the batches before and no index record.
TEST_F(SyncClientTest, PeerFailingMidWayKeepsEarlierChunksOnly) {
  std::vector<ChunkRef> refs;
  for (std::uint32_t i = 0; i < 150; ++i) refs.push_back(blob(i));
  // File x needs only refs[0], which arrives in the first batch. It still gets no record, which
  // shows that records wait until every batch is in.
  peer_.index = {file("x", {refs[0]}), file("big", refs)};
  int chunk_requests = 0;
  auto stats = sync([&](const p2p::PeerId&, const SyncRequest& r) -> SyncResult<SyncResponse> {
    // The counter goes up only for chunk requests, because && skips it for the others. The 150
    // chunks make batches of 100 and 50, and the second one fails.
    if (r.get<SyncRequest::GetChunks>() && ++chunk_requests == 2) {
      return sync_fail(SyncError::connection_failed("ConnectionClosed"));
    }
    return peer_.answer(r);
  });
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().display(), "Connection failed: ConnectionClosed");
  EXPECT_TRUE(on_disk(refs[0]));
  // Chunks 99 and 100 lie on either side of the batch boundary.
  EXPECT_TRUE(on_disk(refs[99]));
  EXPECT_FALSE(on_disk(refs[100]));
  EXPECT_TRUE(local_paths().empty());
}

TEST_F(SyncClientTest, AnswersThatEndTheSync) {
  const auto a = blob(1);
  // The chunk must be missing locally, or the sync would end before request 2 and its cases would
  // never run.
  peer_.index = {file("a", {a})};
  const SyncResponse empty_index{SyncResponse::Index{}};
  struct Case {
    std::size_t request;  // which request gets the answer below: 0 handshake, 1 index, 2 chunks
    SyncResult<SyncResponse> answer;
    std::string display;
  };
  // A network failure keeps its own text. An Error from the peer is reported by its message once
  // the handshake is done, but as an answer to the handshake it counts as an unexpected response
  // and is printed in full.
  const Case cases[] = {
      {0, SyncResponse{SyncResponse::HandshakeRejected{"Network ID mismatch"}},
       "Handshake rejected: Network ID mismatch"},
      {0, empty_index, "Protocol error: Unexpected response to handshake: Index { entries: [] }"},
      {0, SyncResponse{SyncResponse::Error{"Store not available"}},
       R"(Protocol error: Unexpected response to handshake: Error { message: "Store not available" })"},
      {0, sync_fail(SyncError::connection_failed("DialFailure")), "Connection failed: DialFailure"},
      {1, SyncResponse{SyncResponse::Error{"Store not available"}},
       "Protocol error: Store not available"},
      {1, SyncResponse{SyncResponse::Chunks{}},
       "Protocol error: Unexpected response to GetIndex: Chunks { chunks: [] }"},
      {1, sync_fail(SyncError::timeout()), "Request timed out"},
      {2, SyncResponse{SyncResponse::Error{"Handshake required"}},
       "Protocol error: Handshake required"},
      {2, SyncResponse{SyncResponse::HandshakeOk{"i", "n"}},
       R"(Protocol error: Unexpected response to GetChunks: HandshakeOk { node_id: "i", node_name: "n" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    // Counts the requests of this case, so those before c.request get the fake peer's normal
    // answers.
    std::size_t n = 0;
    auto stats = sync([&](const p2p::PeerId&, const SyncRequest& r) -> SyncResult<SyncResponse> {
      if (n++ == c.request) return c.answer;
      return peer_.answer(r);
    });
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().display(), c.display);
    // The bad answer must be the last thing asked for: a failure at request 1 leaves two requests
    // sent. Every case shares one store, which works because none of them leaves a chunk or a
    // record behind.
    EXPECT_EQ(net_->sent.size(), c.request + 1);
    EXPECT_FALSE(on_disk(a));
    EXPECT_TRUE(local_paths().empty());
  }
}

TEST_F(SyncClientTest, UnlistableChunkFolderEndsTheSyncBeforeAnyChunkRequest) {
  peer_.index = {file("a", {blob(1)})};
  // The client lists the chunk folder to learn what it has. A missing folder has to end the sync
  // with an IO error, since taking it for an empty one would request every chunk.
  std::filesystem::remove_all(home_.home() / "data");
  auto stats = sync();
  ASSERT_FALSE(stats);
  ASSERT_TRUE(stats.error().is(SyncError::Kind::Core));
  EXPECT_TRUE(stats.error().core_error()->is(core::CoreError::Kind::Io));
  EXPECT_TRUE(batch_sizes().empty());
}

// This node's complete record was encrypted under its own key; the peer's, for the same path,
// under another. The local one stays, and what only the peer's needs is not fetched.
TEST_F(SyncClientTest, CompleteLocalRecordIsNeverReplaced) {
  const auto mine = blob(1), theirs = blob(2), broken = blob(3);
  have(mine);
  const auto own = file("notes.txt", {mine});
  core::DurabilityBarrier none;
  ASSERT_TRUE(home_.store().put_file(own, none));
  ASSERT_TRUE(home_.store().put_file(file("lost.txt", {broken}), none));  // its chunk is not here
  // Both entries name the same chunk, and only lost.txt has a use for it. That is why one chunk is
  // fetched while the log speaks of one file.
  peer_.index = {file("notes.txt", {theirs}), file("lost.txt", {theirs})};
  auto stats = sync();
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(*stats, (SyncStats{1, 1, 0, 0}));
  auto files = home_.store().list_files();
  ASSERT_TRUE(files);
  // lost.txt now holds the peer's record, because the local one lacked its chunk, and notes.txt is
  // still this node's own.
  EXPECT_EQ(*files, (std::vector<FileEntry>{peer_.index[1], own}));
  const auto info = log_->at(Level::Info);
  EXPECT_EQ(info[3], "Need 1 chunks for 1 files");
  EXPECT_EQ(info[4], "Kept 1 local files whose records differ from the peer's");
}

// Against the answering side itself, with every message through its JSON: eighteen full-size
// incompressible chunks are more than one 100-hash batch can carry under the read cap.
TEST_F(SyncClientTest, FullSizeChunksArriveInBatchesUnderTheReadCap) {
  testing::TempStore remote;
  std::vector<ChunkRef> refs;
  for (std::uint32_t i = 0; i < 18; ++i) {
    // The blobs go into the remote store and not into peer_, so the fake peer has no part in this
    // exchange.
    auto [hash, bytes] = make_blob(i, core::CHUNK_SIZE + core::CHUNK_OVERHEAD);
    ASSERT_TRUE(remote.store().write_chunk(hash, bytes));
    refs.push_back(ChunkRef{hash, static_cast<std::uint32_t>(bytes.size()), {}});
  }
  core::DurabilityBarrier none;
  ASSERT_TRUE(remote.store().put_file(file("video.bin", refs), none));
  Responder responder(NetworkConfig{kOwn.network_id, "remote", "nas"}, remote.store());
  std::size_t largest = 0;
  auto stats = sync([&](const p2p::PeerId& peer, const SyncRequest& r) -> SyncResult<SyncResponse> {
    auto request = SyncCodec::decode_request(dravo::as_bytes(SyncCodec::encode(r)));
    if (!request) return sync_fail(SyncError::connection_failed(request.error().debug()));
    const std::string text = answer_text(responder.answer(peer, *request));
    // Measured before the check below, so an answer that is refused for its size still shows in
    // largest.
    largest = std::max(largest, text.size());
    // The scripted network has no limit of its own, so the read cap is applied here. A batch whose
    // answer came out too large would end the sync instead of passing unnoticed.
    if (text.size() > SyncCodec::MAX_MESSAGE_SIZE)
      return sync_fail(SyncError::connection_failed("too large"));
    auto answer = SyncCodec::decode_response(dravo::as_bytes(text));
    if (!answer) return sync_fail(SyncError::connection_failed(answer.error().debug()));
    return std::move(*answer);
  });
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(*stats, (SyncStats{1, 18, 0, 0}));
  // The first answer is about one chunk; later ones grow to what the read cap holds.
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{1, 3, 14}));
  EXPECT_LE(largest, SyncCodec::MAX_MESSAGE_SIZE);
  EXPECT_EQ(local_paths(), std::vector<std::string>{"video.bin"});
}

// The stack's deadline on a batch asks again for one chunk, then more; only a single chunk that
// cannot arrive in time ends the sync.
TEST_F(SyncClientTest, AnExpiredDeadlineGivesASmallerBatchNotAFailedSync) {
  struct Case {
    const char* name;
    std::size_t chunks;
    std::size_t late;  // this many chunk requests run out of time first
    std::vector<std::size_t> batches;
    std::string failure;  // empty: the sync succeeds with every chunk
  };
  // In the first case the batch of 40 expires, then 1 + 2 + 4 + 8 + 16 = 31 chunks arrive in
  // doubling batches and the last takes the remaining 9. In the second, 100 and then 1 expire, and
  // a single chunk cannot be made smaller. The third starts with a single chunk, so its first
  // deadline is the end. The 5 late requests are more than either failing case uses, so an extra
  // retry would show up as an extra batch.
  const Case cases[] = {
      {"once", 40, 1, {40, 1, 2, 4, 8, 16, 9}, ""},
      {"a peer that stops answering costs two deadlines",
       100,
       5,
       {100, 1},
       "Connection failed: Timeout"},
      {"one chunk that never arrives", 1, 5, {1}, "Connection failed: Timeout"},
  };
  // Runs on across the cases because they share one store: a seed used again would name a chunk
  // that is already on disk, and it would not be requested.
  std::uint32_t seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ChunkRef> refs;
    for (std::uint32_t i = 0; i < c.chunks; ++i) refs.push_back(blob(++seed));
    peer_.index = {file(c.name, refs)};
    std::size_t late = c.late;
    auto stats = sync([&](const p2p::PeerId&, const SyncRequest& r) -> SyncResult<SyncResponse> {
      if (r.get<SyncRequest::GetChunks>() && late > 0) {
        --late;
        return sync_fail(SyncError::connection_failed("Timeout"));
      }
      return peer_.answer(r);
    });
    // Checked before the result, so the failing cases must show the right batches as well.
    EXPECT_EQ(batch_sizes(), c.batches);
    if (c.failure.empty()) {
      ASSERT_TRUE(stats) << stats.error().display();
      EXPECT_EQ(*stats, (SyncStats{1, c.chunks, 0}));
    } else {
      ASSERT_FALSE(stats);
      EXPECT_EQ(stats.error().display(), c.failure);
    }
  }
}

// A network where each handshake is answered only once every peer's handshake is out (or
// after a bound): handshakes made one after another would each wait out the bound.
class GatheringNetwork final : public NetworkHandle {
 public:
  explicit GatheringNetwork(std::size_t peers) : peers_(peers) {}
  const NetworkConfig& config() const override { return kOwn; }
  asio::awaitable<SyncResult<SyncResponse>> send_request(p2p::PeerId peer, SyncRequest) override {
    // Plain counters are enough, because testing::run drives all the coroutines on one thread and
    // they switch only at a co_await.
    ++outstanding_;
    most_at_once = std::max(most_at_once, outstanding_);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The test of most_at_once lets everyone go once all have been out together. Without it, the
    // first to leave would bring outstanding_ below peers_, and the others would wait out the five
    // seconds.
    while (outstanding_ < peers_ && std::chrono::steady_clock::now() < until &&
           most_at_once < peers_) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    --outstanding_;
    // One peer fails, to show that its error stays in its own place and the other handshakes still
    // succeed.
    if (peer == test_peer(2)) co_return sync_fail(SyncError::connection_failed("DialFailure"));
    // The node id is made from the peer, so the test can tell which greeting belongs to whom.
    co_return SyncResponse{SyncResponse::HandshakeOk{peer.to_base58(), "n"}};
  }
  asio::awaitable<std::vector<PeerInfo>> get_peers() override { co_return std::vector<PeerInfo>{}; }
  asio::awaitable<void> shutdown_network() override { co_return; }

  std::size_t most_at_once = 0;

 private:
  std::size_t peers_;
  std::size_t outstanding_ = 0;
};

TEST_F(SyncClientTest, HandshakesWithAllPeersGoOutAtOnce) {
  std::vector<p2p::PeerId> peers;
  for (std::uint8_t i = 0; i < 20; ++i) peers.push_back(test_peer(i));
  auto net = std::make_unique<GatheringNetwork>(peers.size());
  // Taken before the pointer is moved away; it stays valid as long as client lives.
  GatheringNetwork& gathering = *net;
  SyncClient client(std::move(net), home_.store());
  const auto greetings = testing::run(client.handshake_all(peers));
  // Equals the number of peers only if every handshake was sent before the first was answered.
  EXPECT_EQ(gathering.most_at_once, peers.size());
  ASSERT_EQ(greetings.size(), peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 2) {
      ASSERT_FALSE(greetings[i]);
      EXPECT_EQ(greetings[i].error().display(), "Connection failed: DialFailure");
    } else {
      ASSERT_TRUE(greetings[i]);
      EXPECT_EQ(greetings[i]->node_id, peers[i].to_base58()) << "in the order of the peers";
    }
  }
}

// A network whose chunk answers take a moment, so that requests can overlap; it counts how many
// were out at once.
class SlowAnswers final : public NetworkHandle {
 public:
  explicit SlowAnswers(const FakePeer& peer) : peer_(peer) {}
  const NetworkConfig& config() const override { return kOwn; }
  asio::awaitable<SyncResult<SyncResponse>> send_request(p2p::PeerId, SyncRequest r) override {
    // The handshake and the index are answered without a wait and are not counted, so most_at_once
    // speaks of chunk requests alone.
    if (!r.get<SyncRequest::GetChunks>()) co_return peer_.answer(r);
    ++outstanding_;
    most_at_once = std::max(most_at_once, outstanding_);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    --outstanding_;
    // Added after the wait, so the list follows the order in which answers finish, not the order
    // of asking.
    batches.push_back(r.get<SyncRequest::GetChunks>()->hashes.size());
    co_return peer_.answer(r);
  }
  asio::awaitable<std::vector<PeerInfo>> get_peers() override { co_return std::vector<PeerInfo>{}; }
  asio::awaitable<void> shutdown_network() override { co_return; }

  std::size_t most_at_once = 0;
  std::vector<std::size_t> batches;

 private:
  // Borrowed from the fixture, so the peer must outlive the client that owns this network.
  const FakePeer& peer_;
  std::size_t outstanding_ = 0;
};

TEST_F(SyncClientTest, SettledBatchesOverlapAndEveryChunkArrivesOnce) {
  std::vector<ChunkRef> refs;
  // At 64 KiB each, the blobs are big enough for bytes rather than the count to limit the first
  // batches.
  for (std::uint32_t i = 0; i < 600; ++i) refs.push_back(blob(i, 64 * 1024));
  peer_.index = {file("big", refs)};
  auto net = std::make_unique<SlowAnswers>(peer_);
  SlowAnswers& slow = *net;
  SyncClient client(std::move(net), home_.store());
  auto stats = testing::run(client.sync_with_peer(test_peer(7)));
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(*stats, (SyncStats{1, 600, 0, 0}));
  // Tests both sides of the limit: the client reaches it and never goes beyond it.
  EXPECT_EQ(slow.most_at_once, kMostInFlight);
  // Growing one at a time, then full batches kMostInFlight at a time.
  EXPECT_EQ(slow.batches, (std::vector<std::size_t>{15, 63, 100, 100, 100, 100, 100, 22}));
  for (const auto& ref : refs) EXPECT_TRUE(on_disk(ref));
  EXPECT_EQ(local_paths(), std::vector<std::string>{"big"});
}

TEST_F(SyncClientTest, ShutdownReachesTheNetworkTask) {
  // Called only to build client_ and net_, so its result doesn't matter. The client still owns the
  // network after shutdown(), which is why net_ can be read below.
  sync();
  testing::run(client_->shutdown());
  EXPECT_EQ(net_->shutdowns, 1);
}

}  // namespace
}  // namespace vesko::sync
