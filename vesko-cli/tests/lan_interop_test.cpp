// `vesko sync` against an independent libp2p implementation (JavaScript, from the npm registry)
// on a LAN of network namespaces, in both directions.
#include <cstdlib>
#include <regex>
#include <thread>

#include "support/held_syncs.hpp"
#include "support/js_sync_peer.hpp"
#include "support/lan_fixture.hpp"
#include "support/sync_output.hpp"
#include "vesko-core/chunk.hpp"

namespace vesko::cli::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LanInterop : public LanTest {
 protected:
  void SetUp() override {
    LanTest::SetUp();
    if (IsSkipped()) return;
    if (auto why = js_unavailable()) GTEST_SKIP() << *why;
  }
};

std::string hash_array(const core::ChunkHash& d) {
  std::string s = "[";
  for (std::size_t i = 0; i < d.size(); ++i) s += (i ? "," : "") + std::to_string(d[i]);
  return s + "]";
}

// Blobs of these sizes (each one the codec could make: more than 28 bytes, at most a full chunk's
// worth) as chunk files named by their BLAKE3 digest, and an index of one entry per blob plus an
// entry without chunks.
std::set<std::string> write_fixtures(const fs::path& dir, const std::vector<std::size_t>& sizes,
                                     const std::string& folder = "js") {
  fs::create_directories(dir / "chunks");
  std::set<std::string> names;
  std::string index = "[";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string blob(sizes[i], '\0');
    for (std::size_t j = 0; j < blob.size(); ++j) blob[j] = static_cast<char>((j * 31 + i * 7) ^ (j >> 8));
    const auto digest = core::chunk_hash_of({reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()});
    const std::string hex = core::chunk_hash_hex(digest);
    write_file(dir / "chunks" / hex, blob);
    names.insert(hex);
    // One chunk of content: at most CHUNK_SIZE bytes, its blob the compressed bytes and 28.
    const std::size_t content = std::min(core::CHUNK_SIZE, std::max<std::size_t>(blob.size() - core::CHUNK_OVERHEAD, 1));
    index += "{\"path\":\"" + folder + "/file-" + std::to_string(i) + "\",\"modified\":1700000000,\"size\":" +
             std::to_string(content) + ",\"chunks\":[{\"hash\":" + hash_array(digest) +
             ",\"size\":" + std::to_string(blob.size()) + "}]},";
  }
  write_file(dir / "index.json", index + "{\"path\":\"" + folder + "/empty\",\"modified\":0,\"size\":0,\"chunks\":[]}]");
  return names;
}

TEST_F(LanInterop, SyncFindsTheJavaScriptPeerByMdnsAndPullsItsIndexAndChunks) {
  Lan lan(2);
  LanNode a(lan, 0, root_.path(), "lan-a");
  const std::set<std::string> names = write_fixtures(root_ / "fixtures", {30, 300000, 1048604});
  JsSyncPeer js(lan, 1, {a.network_id(), "fedcba9876543210", "js-desk", root_ / "fixtures", false, 60});

  const Finished r = a.run({"sync"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const SyncOutput o = parse_sync_output(r.out);
  EXPECT_EQ(o.head, (std::vector<std::string>{"Starting sync...", "Discovering peers...", "Found 1 peer(s)", ""}))
      << r.out;
  ASSERT_EQ(o.blocks.size(), 1u) << r.out;
  EXPECT_EQ(o.blocks[0].peer, "js-desk") << r.out;
  EXPECT_EQ(o.blocks[0].lines, (std::vector<std::string>{"  Files synced: 4", "  Chunks received: 3"})) << r.out;
  EXPECT_EQ(o.total_files, 4u);
  EXPECT_EQ(o.total_chunks, 3u);

  std::set<std::string> got;
  for (const auto& f : a.chunk_files()) {
    got.insert(f.filename().string());
    EXPECT_EQ(read_file(f), read_file(root_ / "fixtures" / "chunks" / f.filename())) << f;
  }
  EXPECT_EQ(got, names);
  EXPECT_EQ(misnamed_chunks(a.chunk_files()), std::vector<std::string>{});
  EXPECT_EQ(status_counts(a), (std::pair<std::string, std::string>{"4", "3"}));
}

// The JavaScript client dials a running `vesko sync` (kept running by a holding peer) and pulls.
TEST_F(LanInterop, AJavaScriptClientPullsFromARunningSync) {
  Lan lan(3);
  LanNode b(lan, 0, root_.path(), "lan-b");
  ASSERT_EQ(b.backup(make_files("lan-b", 3, 700000, 5)).status, 0);
  JsSyncPeer holder(lan, 2, {b.network_id(), "js-holder", "js-holder", {}, true, 60});

  auto sync = b.start({"sync"});
  const std::regex listening("Listening on (/ip4/10\\.231\\.0\\.1/tcp/\\d+)");
  const std::regex local_id("Local peer ID: (\\w+)");
  std::string target;
  for (int i = 0; i < 500 && target.empty(); ++i) {
    const std::string out = sync->out();
    std::smatch addr, id;
    if (std::regex_search(out, addr, listening) && std::regex_search(out, id, local_id))
      target = addr[1].str() + "/p2p/" + id[1].str();
    else
      std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(target.empty()) << sync->out();

  const Finished wrong = run_js_client(lan, 1, target, "not-" + b.network_id(), root_ / "pulled-wrong");
  EXPECT_EQ(wrong.status, 1) << wrong.out;
  EXPECT_NE(wrong.out.find("HANDSHAKE {\"HandshakeRejected\":{\"reason\":"), std::string::npos) << wrong.out;
  EXPECT_EQ(wrong.out.find(b.network_id()), std::string::npos) << "the reason repeats the network id";

  const Finished pulled = run_js_client(lan, 1, target, b.network_id(), root_ / "pulled");
  holder.release(b.node_id());
  EXPECT_EQ(pulled.status, 0) << pulled.out << pulled.err;
  EXPECT_NE(pulled.out.find("HANDSHAKE {\"HandshakeOk\":{\"node_id\":\"" + b.node_id() + "\",\"node_name\":\"lan-b\"}}"),
            std::string::npos)
      << pulled.out;
  EXPECT_NE(pulled.out.find("INDEX 3\n"), std::string::npos) << pulled.out;
  EXPECT_NE(pulled.out.find("CHUNKS 3 of 3 3\n"), std::string::npos) << pulled.out;
  for (const auto& f : b.chunk_files())
    EXPECT_EQ(read_file(root_ / "pulled" / "chunks" / f.filename()), read_file(f)) << f;
  EXPECT_EQ(sync->wait_exit(30s), 0) << sync->out();
}

// A peer answers the handshake and the index, then never the chunks: that peer costs the stack's
// request timeout and no more, and the command goes on with the other peer.
TEST_F(LanInterop, APeerThatStopsAnsweringCostsTheRequestTimeout) {
  if (std::getenv("VESKO_LONG_TESTS") == nullptr) GTEST_SKIP() << "waits out the 60 s request timeout; set VESKO_LONG_TESTS=1";
  Lan lan(3);
  LanNode a(lan, 0, root_.path(), "lan-a");
  write_fixtures(root_ / "mute", {5000}, "mute");
  write_fixtures(root_ / "fine", {7000, 9000}, "fine");
  JsPeerOptions mute{a.network_id(), "1111111111111111", "js-mute", root_ / "mute", false, 120};
  mute.mute_chunks = true;
  JsSyncPeer silent(lan, 1, mute);
  JsSyncPeer fine(lan, 2, {a.network_id(), "2222222222222222", "js-fine", root_ / "fine", false, 120});

  const auto started = std::chrono::steady_clock::now();
  const Finished r = a.run({"sync"}, LanNode::password_line(), 100s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_LT(took, 75s);
  const SyncOutput o = parse_sync_output(r.out);
  ASSERT_EQ(o.blocks.size(), 2u) << r.out;
  for (const auto& b : o.blocks) {
    if (b.peer == "js-mute") {
      EXPECT_EQ(b.failure(), "Connection failed: Timeout") << r.out;
    } else {
      EXPECT_EQ(b.peer, "js-fine");
      EXPECT_EQ(b.lines, (std::vector<std::string>{"  Files synced: 3", "  Chunks received: 2"})) << r.out;
    }
  }
  EXPECT_TRUE(o.complete);
  EXPECT_EQ(o.total_files, 3u);
  // The index of the silent peer was never applied: its chunk never came.
  EXPECT_EQ(status_counts(a), (std::pair<std::string, std::string>{"3", "2"}));
}

// A peer names itself with terminal controls: where `nodes` and `sync` show the name, each control
// character is replaced, and nothing of it reaches the terminal.
TEST_F(LanInterop, APeersNameCannotDriveTheTerminal) {
  Lan lan(3);
  LanNode lister(lan, 0, root_.path(), "lan-lister"), syncer(lan, 1, root_.path(), "lan-syncer");
  ASSERT_EQ(syncer.join(lister.network_id()).status, 0);
  const std::string name = "js\x1b[2J\x07" + std::string(40, 'x');
  const std::string shown = "js\uFFFD[2J\uFFFD" + std::string(26, 'x') + "...";
  JsSyncPeer js(lan, 2, {lister.network_id(), "0011223344556677", name, {}, false, 60, true});

  auto nodes = lister.start({"nodes"});
  const Finished synced = syncer.run({"sync"});
  ASSERT_EQ(nodes->wait_exit(20s), 0) << nodes->out();
  EXPECT_EQ(synced.status, 0) << synced.out;
  for (const std::string& out : {nodes->out(), synced.out}) {
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
  }
  EXPECT_NE(nodes->out().find("\n\u2502  \u25CF " + shown + " \u2502\n"), std::string::npos) << nodes->out();
  bool seen = false;
  for (const auto& b : parse_sync_output(synced.out).blocks)
    if (b.shown_as == "js\uFFFD[2J\uFFFD" + std::string(40, 'x')) {
      seen = true;
      EXPECT_EQ(b.lines, (std::vector<std::string>{"  Files synced: 0", "  Chunks received: 0"}));
    }
  EXPECT_TRUE(seen) << synced.out;
}

}  // namespace
}  // namespace vesko::cli::testing
