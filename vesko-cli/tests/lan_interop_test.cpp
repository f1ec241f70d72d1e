// `vesko sync` against an independent libp2p implementation (JavaScript, from the npm registry)
// on a LAN of network namespaces, in both directions.
#include <regex>
#include <thread>

#include "blake3/blake3.hpp"
#include "support/held_syncs.hpp"
#include "support/js_sync_peer.hpp"
#include "support/lan_fixture.hpp"
#include "support/sync_output.hpp"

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

std::string hash_array(const blake3::Digest& d) {
  std::string s = "[";
  for (std::size_t i = 0; i < d.size(); ++i) s += (i ? "," : "") + std::to_string(d[i]);
  return s + "]";
}

// Blobs of these sizes as chunk files named by their BLAKE3 digest, and an index of one entry per
// blob plus an entry without chunks.
std::set<std::string> write_fixtures(const fs::path& dir, const std::vector<std::size_t>& sizes) {
  fs::create_directories(dir / "chunks");
  std::set<std::string> names;
  std::string index = "[";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string blob(sizes[i], '\0');
    for (std::size_t j = 0; j < blob.size(); ++j) blob[j] = static_cast<char>((j * 31 + i * 7) ^ (j >> 8));
    const auto digest = blake3::hash({reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()});
    const std::string hex = blake3::to_hex(digest);
    write_file(dir / "chunks" / hex, blob);
    names.insert(hex);
    index += "{\"path\":\"js/file-" + std::to_string(i) + "\",\"modified\":1700000000,\"size\":" +
             std::to_string(blob.size()) + ",\"chunks\":[{\"hash\":" + hash_array(digest) +
             ",\"size\":" + std::to_string(blob.size()) + "}]},";
  }
  write_file(dir / "index.json", index + "{\"path\":\"js/empty\",\"modified\":0,\"size\":0,\"chunks\":[]}]");
  return names;
}

TEST_F(LanInterop, SyncFindsTheJavaScriptPeerByMdnsAndPullsItsIndexAndChunks) {
  Lan lan(2);
  LanNode a(lan, 0, root_.path(), "lan-a");
  const std::set<std::string> names = write_fixtures(root_ / "fixtures", {2, 300000, 1048604});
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
  std::smatch addr, id;
  for (int i = 0; i < 500; ++i) {
    const std::string out = sync->out();
    if (std::regex_search(out, addr, listening) && std::regex_search(out, id, local_id)) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(addr.empty() || id.empty()) << sync->out();
  const std::string target = addr[1].str() + "/p2p/" + id[1].str();
  const std::string address = target;

  const Finished wrong = run_js_client(lan, 1, address, "not-" + b.network_id(), root_ / "pulled-wrong");
  EXPECT_EQ(wrong.status, 1) << wrong.out;
  EXPECT_NE(wrong.out.find("HANDSHAKE {\"HandshakeRejected\":{\"reason\":"), std::string::npos) << wrong.out;
  EXPECT_EQ(wrong.out.find(b.network_id()), std::string::npos) << "the reason repeats the network id";

  const Finished pulled = run_js_client(lan, 1, address, b.network_id(), root_ / "pulled");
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

}  // namespace
}  // namespace vesko::cli::testing
