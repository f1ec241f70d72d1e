// `vesko sync` against an independent libp2p implementation (JavaScript, from the npm registry)
// on a LAN of network namespaces, in both directions, and against one that means harm.
#include <cstdlib>
#include <regex>
#include <thread>

#include "support/held_syncs.hpp"
#include "support/js_sync_peer.hpp"
#include "support/lan_fixture.hpp"
#include "support/sync_output.hpp"
#include "vesko-core/chunk.hpp"
#include "vesko-core/chunk_path.hpp"
#include "vesko-core/json.hpp"

namespace vesko::cli::testing {
namespace {

// What a sync against both hostile peers may take at its peak: before their answers were bounded
// it took 1.45 GB. AddressSanitizer keeps up to 256 MiB of freed memory in quarantine on top.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kHostileSyncRssCapKib = 656 * 1024;
#else
constexpr long kHostileSyncRssCapKib = 400 * 1024;
#endif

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
    for (std::size_t j = 0; j < blob.size(); ++j)
      blob[j] = static_cast<char>((j * 31 + i * 7) ^ (j >> 8));
    const auto digest =
        core::chunk_hash_of({reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()});
    const std::string hex = core::chunk_hash_hex(digest);
    write_file(dir / "chunks" / hex, blob);
    names.insert(hex);
    // One chunk of content: at most CHUNK_SIZE bytes, its blob the compressed bytes and 28.
    const std::size_t content =
        std::min(core::CHUNK_SIZE, std::max<std::size_t>(blob.size() - core::CHUNK_OVERHEAD, 1));
    index += "{\"path\":\"" + folder + "/file-" + std::to_string(i) +
             "\",\"modified\":1700000000,\"size\":" + std::to_string(content) +
             ",\"chunks\":[{\"hash\":" + hash_array(digest) +
             ",\"size\":" + std::to_string(blob.size()) + "}]},";
  }
  write_file(dir / "index.json", index + "{\"path\":\"" + folder +
                                     "/empty\",\"modified\":0,\"size\":0,\"chunks\":[]}]");
  return names;
}

TEST_F(LanInterop, SyncFindsTheJavaScriptPeerByMdnsAndPullsItsIndexAndChunks) {
  Lan lan(2);
  LanNode a(lan, 0, root_.path(), "lan-a");
  const std::set<std::string> names = write_fixtures(root_ / "fixtures", {30, 300000, 1048604});
  JsSyncPeer js(lan, 1,
                {a.network_id(), "fedcba9876543210", "js-desk", root_ / "fixtures", false, 60});

  const Finished r = a.run({"sync"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const SyncOutput o = parse_sync_output(r.out);
  EXPECT_EQ(o.head, (std::vector<std::string>{"Starting sync...", "Discovering peers...",
                                              "Found 1 peer(s)", ""}))
      << r.out;
  ASSERT_EQ(o.blocks.size(), 1u) << r.out;
  EXPECT_EQ(o.blocks[0].peer, "js-desk") << r.out;
  EXPECT_EQ(o.blocks[0].lines,
            (std::vector<std::string>{"  Files synced: 4", "  Chunks received: 3"}))
      << r.out;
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

  const Finished wrong =
      run_js_client(lan, 1, target, "not-" + b.network_id(), root_ / "pulled-wrong");
  EXPECT_EQ(wrong.status, 1) << wrong.out;
  EXPECT_NE(wrong.out.find("HANDSHAKE {\"HandshakeRejected\":{\"reason\":"), std::string::npos)
      << wrong.out;
  EXPECT_EQ(wrong.out.find(b.network_id()), std::string::npos)
      << "the reason repeats the network id";

  const Finished pulled = run_js_client(lan, 1, target, b.network_id(), root_ / "pulled");
  holder.release(b.node_id());
  EXPECT_EQ(pulled.status, 0) << pulled.out << pulled.err;
  EXPECT_NE(pulled.out.find("HANDSHAKE {\"HandshakeOk\":{\"node_id\":\"" + b.node_id() +
                            "\",\"node_name\":\"lan-b\"}}"),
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
  if (std::getenv("VESKO_LONG_TESTS") == nullptr)
    GTEST_SKIP() << "waits out the 60 s request timeout; set VESKO_LONG_TESTS=1";
  Lan lan(3);
  LanNode a(lan, 0, root_.path(), "lan-a");
  write_fixtures(root_ / "mute", {5000}, "mute");
  write_fixtures(root_ / "fine", {7000, 9000}, "fine");
  JsPeerOptions mute{a.network_id(), "1111111111111111", "js-mute", root_ / "mute", false, 120};
  mute.mute_chunks = true;
  JsSyncPeer silent(lan, 1, mute);
  JsSyncPeer fine(lan, 2,
                  {a.network_id(), "2222222222222222", "js-fine", root_ / "fine", false, 120});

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
      EXPECT_EQ(b.lines, (std::vector<std::string>{"  Files synced: 3", "  Chunks received: 2"}))
          << r.out;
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
  EXPECT_NE(nodes->out().find("\n\u2502  \u25CF " + shown + " \u2502\n"), std::string::npos)
      << nodes->out();
  bool seen = false;
  for (const auto& b : parse_sync_output(synced.out).blocks)
    if (b.shown_as == "js\uFFFD[2J\uFFFD" + std::string(40, 'x')) {
      seen = true;
      EXPECT_EQ(b.lines, (std::vector<std::string>{"  Files synced: 0", "  Chunks received: 0"}));
    }
  EXPECT_TRUE(seen) << synced.out;
}

// The node's own files: small ones, one of several chunks, some in a subfolder.
fs::path write_own_files(const fs::path& src) {
  fs::create_directories(src / "docs");
  write_file(src / "small.txt", "small and mine\n");
  write_file(src / "docs/note.txt", std::string(5000, 'n'));
  std::string big(2 * core::CHUNK_SIZE + 12345, '\0');
  unsigned x = 9;
  for (auto& c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 23);
  write_file(src / "docs/big.bin", big);
  return src;
}

// `diff -r` of two folders; empty when they are alike.
std::string differences(const fs::path& a, const fs::path& b) {
  RunOptions diff;
  diff.program = "/usr/bin/diff";
  diff.args = {"-r", a.string(), b.string()};
  const auto d = run(diff);
  return d.exit_code == 0 ? "" : d.out + d.err + "(diff failed)";
}

// The recorded path of the folder that holds the own files.
std::string own_folder(const std::vector<core::FileEntry>& own) {
  for (const auto& e : own)
    if (e.path.ends_with("/small.txt")) return e.path.substr(0, e.path.size() - 10);
  return {};
}

std::string json_string(const std::string& s) {
  std::string out;
  core::json::write_string(out, s);
  return out;
}

std::string zero_chunk_entry(const std::string& path) {
  return "{\"path\":" + json_string(path) + ",\"modified\":1,\"size\":0,\"chunks\":[]}";
}

std::string join_entries(const std::vector<std::string>& entries) {
  std::string out = "{\"Index\":{\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}}";
}

const std::string kHash = "[" + std::string("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,") +
                          "17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32]";

// A device on the LAN that answers every handshake and sends what it likes: entries at the paths
// of the node's own files and folders, entries reusing the node's chunks, malformed entries and
// oversized answers. Afterwards the node still restores exactly its own files, and none of the
// malformed entries is stored.
TEST_F(LanInterop, AHostilePeerCannotTurnSyncAgainstTheNode) {
  Lan lan(3);
  LanNode a(lan, 0, root_.path(), "lan-a");
  const fs::path src = write_own_files(root_ / "own");
  ASSERT_EQ(a.backup(src).status, 0);
  const auto own = index_of(a);
  ASSERT_EQ(own.size(), 3u);
  const std::string folder = own_folder(own);
  ASSERT_FALSE(folder.empty());

  // First peer: entries planted at own paths, own chunks under its paths, small malformed
  // entries, and a chunk reference with 20 million hints.
  std::vector<std::string> planted = {
      zero_chunk_entry(folder),
      zero_chunk_entry(folder + "/small.txt/x"),
      zero_chunk_entry(folder + "/small.txt"),
      zero_chunk_entry(folder + "/existing.txt"),
      zero_chunk_entry(".."),
      zero_chunk_entry("/etc/vesko-hostile"),
      zero_chunk_entry(""),
      zero_chunk_entry(std::string("a\0b", 3)),
      R"({"path":"wraps","modified":1,"size":18446744073709551615,"chunks":[]})",
      R"({"path":"misfit","modified":1,"size":5,"chunks":[{"hash":)" + kHash +
          R"(,"size":100},{"hash":)" + kHash + R"(,"size":100}]})",
  };
  std::size_t stolen = 0;
  for (auto e : own) {
    if (e.chunks.empty()) continue;
    e.path = "stolen/" + e.path.substr(e.path.rfind('/') + 1);
    planted.push_back(core::encode_file_entry(e));
    for (auto& c : e.chunks) c.hints.clear();
    e.path += ".unsigned";
    planted.push_back(core::encode_file_entry(e));
    stolen += 2;
  }
  std::string hints = "[\"\"";
  hints.reserve(60'000'010);
  for (int i = 1; i < 20'000'000; ++i) hints += ",\"\"";
  planted.push_back(R"({"path":"hinted","modified":1,"size":1,"chunks":[{"hash":)" + kHash +
                    R"(,"size":100,"hints":)" + hints + "]}]}");
  hints = {};
  write_file(root_ / "first.json", join_entries(planted));
  planted = {};
  ASSERT_LT(fs::file_size(root_ / "first.json"), 64u << 20);

  // Second peer: a 60 MiB path, and a 12 MiB "chunk" named by its hash behind a plausible entry.
  fs::create_directories(root_ / "second" / "chunks");
  std::string blob(12u << 20, 'z');
  const auto blob_hash =
      core::chunk_hash_of({reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()});
  write_file(root_ / "second" / "chunks" / core::chunk_hash_hex(blob_hash), blob);
  blob = {};
  std::string big_chunk = R"({"path":"big-chunk","modified":1,"size":1,"chunks":[{"hash":[)";
  for (std::size_t i = 0; i < blob_hash.size(); ++i)
    big_chunk += (i ? "," : "") + std::to_string(blob_hash[i]);
  big_chunk += R"(],"size":1000}]})";
  write_file(root_ / "second.json",
             join_entries({zero_chunk_entry(std::string(60u << 20, 'p')), big_chunk}));

  JsPeerOptions first{a.network_id(), "1111111111111111", "js-hostile-1", {}, false, 120};
  first.raw_index = root_ / "first.json";
  JsPeerOptions second{
      a.network_id(), "2222222222222222", "js-hostile-2", root_ / "second", false, 120};
  second.raw_index = root_ / "second.json";
  JsSyncPeer one(lan, 1, first), two(lan, 2, second);

  auto sync = a.start({"sync"});
  ASSERT_EQ(sync->wait_exit(100s), 0) << sync->out() << sync->err().substr(0, 4000);
  ASSERT_TRUE(sync->peak_rss_kb());
  RecordProperty("sync_peak_rss_kib", std::to_string(*sync->peak_rss_kb()));
  EXPECT_LT(*sync->peak_rss_kb(), kHostileSyncRssCapKib) << "peak RSS of the sync in KiB";
  EXPECT_NE(sync->out().find("Found 2 peer(s)"), std::string::npos) << sync->out();
  EXPECT_NE(one.process().out().find("SERVED GetIndex raw"), std::string::npos)
      << one.process().out();
  EXPECT_NE(two.process().out().find("SERVED GetIndex raw"), std::string::npos)
      << two.process().out();
  EXPECT_NE(two.process().out().find("SERVED GetChunks 1"), std::string::npos)
      << two.process().out();

  // Only the well-formed entries were kept, and the oversized chunk not at all.
  std::set<std::string> paths;
  for (const auto& e : index_of(a)) {
    EXPECT_LE(e.path.size(), 4096u);
    EXPECT_LT(e.size, std::uint64_t{1} << 63) << e.path;
    paths.insert(e.path);
  }
  for (const std::string& refused :
       {std::string(".."), std::string("/etc/vesko-hostile"), std::string(), std::string("a\0b", 3),
        std::string("wraps"), std::string("misfit"), std::string("hinted"),
        std::string("big-chunk")})
    EXPECT_EQ(paths.count(refused), 0u) << refused;
  EXPECT_EQ(paths.size(), own.size() + 3 + stolen)
      << "own, three planted at own places, the stolen";
  EXPECT_FALSE(fs::exists(core::chunk_path(a.data_dir(), blob_hash)));
  EXPECT_EQ(status_counts(a).first, std::to_string(paths.size()));

  // Restore into an empty folder: every own file, byte for byte, and nothing else.
  const fs::path empty_target = root_ / "restored";
  const Finished restored = a.run({"restore", empty_target.string()});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_NE(restored.out.find("\u2713 Restored 3 files"), std::string::npos) << restored.out;
  EXPECT_NE(restored.out.find("Kept for other nodes: " + std::to_string(3 + stolen) + " files\n"),
            std::string::npos)
      << restored.out;
  EXPECT_EQ(restored.out.find("\u2717"), std::string::npos) << restored.out;
  EXPECT_EQ(differences(src, empty_target / folder), "");
  EXPECT_FALSE(fs::exists(empty_target / "stolen"));

  // A file standing in the target where a planted entry points stays as it was.
  const fs::path lived_in = root_ / "lived-in";
  fs::create_directories(lived_in / folder);
  write_file(lived_in / folder / "existing.txt", "mine, not the peer's\n");
  const Finished again = a.run({"restore", lived_in.string()});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(read_file(lived_in / folder / "existing.txt"), "mine, not the peer's\n");
  EXPECT_EQ(read_file(lived_in / folder / "small.txt"), "small and mine\n");
}

// The node loses its store and keeps only its configuration and key file. A peer that had kept
// the node's entries and chunks serves them; the node pulls them and restores every file.
TEST_F(LanInterop, ANodeThatLostItsStorePullsItsOwnEntriesBack) {
  Lan lan(2);
  LanNode a(lan, 0, root_.path(), "lan-a");
  const fs::path src = write_own_files(root_ / "own");
  ASSERT_EQ(a.backup(src).status, 0);
  const fs::path kept = root_ / "kept-by-peer";
  fs::create_directories(kept / "chunks");
  std::string index = "[";
  for (const auto& e : index_of(a))
    index += (index.size() > 1 ? "," : "") + core::encode_file_entry(e);
  write_file(kept / "index.json", index + "]");
  for (const auto& f : a.chunk_files()) fs::copy_file(f, kept / "chunks" / f.filename());

  fs::remove_all(a.home() / "index.db");
  fs::remove_all(a.data_dir());
  JsSyncPeer peer(lan, 1, {a.network_id(), "3333333333333333", "js-keeper", kept, false, 60});
  const Finished synced = a.run({"sync"});
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  EXPECT_NE(synced.out.find("  Files synced: 3"), std::string::npos) << synced.out;

  const fs::path target = root_ / "restored";
  const Finished restored = a.run({"restore", target.string()});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_NE(restored.out.find("\u2713 Restored 3 files"), std::string::npos) << restored.out;
  EXPECT_EQ(restored.out.find("Kept for other nodes"), std::string::npos) << restored.out;
  EXPECT_EQ(differences(src, target / own_folder(index_of(a))), "");
}

}  // namespace
}  // namespace vesko::cli::testing
