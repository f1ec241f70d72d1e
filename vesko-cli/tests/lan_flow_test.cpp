// How `vesko sync` runs on a LAN beside other syncs, silent devices and slow links: nodes that
// start together converge, only addresses a LAN peer can have are dialled, and the time a sync
// takes stays bounded.
#include <cstdlib>
#include <future>
#include <set>

#include "support/lan_fixture.hpp"
#include "support/mdns_announcer.hpp"
#include "support/sync_output.hpp"

namespace vesko::cli::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::set<std::string> chunk_names(const LanNode& node) {
  std::set<std::string> out;
  for (const auto& f : node.chunk_files()) out.insert(f.filename().string());
  return out;
}

// `count` files of `size` bytes of numbered text lines: every chunk differs, and compresses to
// a small blob.
fs::path make_text_files(const fs::path& root, const std::string& prefix, int count,
                         std::size_t size) {
  const fs::path dir = root / ("text-" + prefix);
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    std::string s;
    s.reserve(size + 64);
    for (std::size_t line = 0; s.size() < size; ++line)
      s += prefix + " file " + std::to_string(i) + " line " + std::to_string(line) + "\n";
    s.resize(size);
    write_file(dir / (prefix + "-" + std::to_string(i) + ".txt"), s);
  }
  return dir;
}

// Each node backs up 150 MiB of its own, then both start `sync` at once. One node's files are
// text, so the other pulls them in moments: it keeps serving while the first still pulls 150 MiB
// of incompressible chunks from it, and one round gives both everything.
TEST_F(LanTest, TwoNodesStartingSyncTogetherBothEndWithAllChunks) {
#if defined(__SANITIZE_ADDRESS__)
  // 300 MiB through two sanitized nodes takes minutes; the other sync scenes cover the same code
  // under the sanitizers, and the optimised build plays this one.
  GTEST_SKIP() << "bulk sync scene: run in the optimised build";
#endif
  Lan lan(2);
  LanNode a(lan, 0, root_.path(), "lan-a"), b(lan, 1, root_.path(), "lan-b");
  ASSERT_EQ(b.join(a.network_id()).status, 0);
  // Few large files: the backups stay short, the data is the same 150 MiB.
  auto backup_a = std::async(std::launch::async,
                             [&] { return a.backup(make_files("lan-a", 6, 25u << 20, 1)); });
  auto backup_b = std::async(std::launch::async, [&] {
    return b.backup(make_text_files(root_.path(), "lan-b", 6, 25u << 20));
  });
  ASSERT_EQ(backup_a.get().status, 0);
  ASSERT_EQ(backup_b.get().status, 0);
  std::set<std::string> all_chunks = chunk_names(a), all_paths = paths_of(a);
  ASSERT_EQ(all_chunks.size(), 150u);
  for (const auto& c : chunk_names(b)) all_chunks.insert(c);
  for (const auto& p : paths_of(b)) all_paths.insert(p);
  ASSERT_EQ(all_chunks.size(), 300u);

  auto sync_a = a.start({"sync"});
  auto sync_b = b.start({"sync"});
  const auto end_a = sync_a->wait_exit(300s), end_b = sync_b->wait_exit(300s);
  for (auto* s : {sync_a.get(), sync_b.get()}) {
    const std::string out = s->out();
    SCOPED_TRACE(out);
    const SyncOutput o = parse_sync_output(out);
    ASSERT_EQ(o.blocks.size(), 1u);
    EXPECT_TRUE(o.blocks[0].succeeded()) << o.blocks[0].failure();
    EXPECT_EQ(o.total_chunks, 150u);
  }
  EXPECT_EQ(end_a, 0);
  EXPECT_EQ(end_b, 0);
  for (const LanNode* n : {&a, &b}) {
    SCOPED_TRACE(n->name());
    EXPECT_EQ(chunk_names(*n), all_chunks);
    EXPECT_EQ(paths_of(*n), all_paths);
    EXPECT_EQ(entries_missing_chunks(*n), std::vector<std::string>{});
  }
}

// The serving node starts first and has nothing to pull: its own sync is over before the other,
// started a moment later, asks for anything. Having greeted it, it stays until that node has
// pulled everything.
TEST_F(LanTest, ANodeDoneWithItsPeersServesOneThatStartedAMomentLater) {
  Lan lan(2);
  LanNode puller(lan, 0, root_.path(), "lan-puller"), server(lan, 1, root_.path(), "lan-server");
  ASSERT_EQ(server.join(puller.network_id()).status, 0);
  ASSERT_EQ(server.backup(make_files("lan-server", 2, 1u << 20, 5)).status, 0);

  auto serving = server.start({"sync"});
  ASSERT_TRUE(serving->wait_out("Listening on", 30s)) << serving->out() << serving->err();
  const Finished pulled = puller.run({"sync"}, LanNode::password_line(), 120s);
  EXPECT_EQ(serving->wait_exit(60s), 0) << serving->out();
  ASSERT_EQ(pulled.status, 0) << pulled.out << pulled.err;
  const SyncOutput o = parse_sync_output(pulled.out);
  ASSERT_EQ(o.blocks.size(), 1u) << pulled.out << "\n" << serving->out();
  EXPECT_TRUE(o.blocks[0].succeeded()) << o.blocks[0].failure() << "\n" << serving->out();
  EXPECT_EQ(o.total_chunks, 2u);
  EXPECT_EQ(chunk_names(puller), chunk_names(server));
}

// Twenty peers exist only as mDNS records on another host: each names one address that accepts
// and never speaks, and the addresses no LAN peer can have. The sync costs one upgrade timeout
// for all of them (well within one request deadline plus the discovery wait), never connects to
// an address off the link, and the node announces on the LAN only its LAN address.
TEST_F(LanTest, OnlyLanAddressesAreDialledAndSilentPeersCostOneTimeout) {
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh)";
  Lan lan(2);
  LanNode a(lan, 0, root_.path(), "lan-a");
  const std::string neighbour = Lan::address(1);
  const std::vector<std::string> never = {
      "/ip4/8.8.8.8/tcp/4001",         "/ip4/203.0.113.7/tcp/4001",  "/ip4/224.0.0.1/tcp/4001",
      "/ip4/255.255.255.255/tcp/4001", "/ip4/0.0.0.0/tcp/4001",      "/ip4/" + neighbour + "/tcp/0",
      "/ip4/127.0.0.1/tcp/4001",       "/ip4/10.231.0.255/tcp/4001", "/ip4/10.232.0.9/tcp/4001",
  };
  std::vector<std::vector<std::string>> peers(20, never);
  for (auto& p : peers) p.insert(p.begin() + 3, MdnsAnnouncer::kSilent);
  peers.push_back(never);  // a peer with nothing dialable is never found
  MdnsAnnouncer announcer(lan, 1, peers);

  const fs::path trace = root_.path() / "connect.trace";
  const auto started = std::chrono::steady_clock::now();
  auto sync = a.start_program(strace.string(), {"-f", "-qq", "-e", "trace=connect", "-o",
                                                trace.string(), VESKO_BIN, "sync"});
  sync->write_stdin(LanNode::password_line());
  sync->close_stdin();
  const auto status = sync->wait_exit(200s);
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string out = sync->out();
  ASSERT_EQ(status, 0) << out << sync->err();
  // One request deadline (60 s) and the discovery wait (3 s), with room for a loaded machine;
  // one peer after another would take 20 upgrade timeouts (200 s).
  EXPECT_LT(took, 75s) << out;
  const SyncOutput o = parse_sync_output(out);
  ASSERT_GE(o.head.size(), 3u) << out;
  EXPECT_EQ(o.head[2], "Found 20 peer(s)");
  for (const auto& blk : o.blocks)
    EXPECT_EQ(blk.failure().rfind("Connection failed: ", 0), 0u) << blk.failure();
  EXPECT_TRUE(o.complete);

  const std::string connects = read_file(trace);
  EXPECT_NE(connects.find("inet_addr(\"" + neighbour + "\")"), std::string::npos)
      << "the silent address is dialled";
  for (const std::string ip : {"8.8.8.8", "203.0.113.7", "224.0.0.1", "255.255.255.255", "0.0.0.0",
                               "127.0.0.1", "10.231.0.255", "10.232.0.9"}) {
    EXPECT_EQ(connects.find("inet_addr(\"" + ip + "\")"), std::string::npos) << ip << "\n"
                                                                             << connects;
  }
  EXPECT_EQ(connects.find("sin_port=htons(0)"), std::string::npos) << connects;

  const auto heard = announcer.heard();
  EXPECT_FALSE(heard.empty());
  for (const auto& h : heard) EXPECT_EQ(h.rfind("/ip4/" + Lan::address(0) + "/tcp/", 0), 0u) << h;
}

// 12 MiB over a link policed to 600 kB/s: about 45 MB of answer JSON, which no single answer
// could bring within the 60 s request deadline. The serving node's own sync ends at once (it has
// nothing to pull), and it goes on serving while the other pulls.
TEST_F(LanTest, ASyncOverA600kBPerSecondLinkCompletes) {
  if (std::getenv("VESKO_LONG_TESTS") == nullptr)
    GTEST_SKIP() << "moves 45 MB at 600 kB/s; set VESKO_LONG_TESTS=1";
  const fs::path nft = "/usr/sbin/nft";
  if (!fs::exists(nft)) GTEST_SKIP() << "nft is not installed (scripts/install-deps.sh)";
  Lan lan(2);
  LanNode puller(lan, 0, root_.path(), "lan-puller"), server(lan, 1, root_.path(), "lan-server");
  ASSERT_EQ(server.join(puller.network_id()).status, 0);
  ASSERT_EQ(server.backup(make_files("lan-server", 3, 4u << 20, 3)).status, 0);
  // In the puller's namespace only: what comes from the server past the rate is dropped.
  const fs::path rules = root_.path() / "police.nft";
  write_file(
      rules,
      "table inet slowlink {\n  chain in {\n    type filter hook input priority 0;\n    ip saddr " +
          Lan::address(1) + " limit rate over 600 kbytes/second drop\n  }\n}\n");
  auto police = puller.start_program(nft.string(), {"-f", rules.string()});
  ASSERT_EQ(police->wait_exit(10s), 0) << police->err();

  auto serving = server.start({"sync"});
  const Finished pulled = puller.run({"sync"}, LanNode::password_line(), 400s);
  EXPECT_EQ(serving->wait_exit(60s), 0) << serving->out();
  ASSERT_EQ(pulled.status, 0) << pulled.out << pulled.err;
  const SyncOutput o = parse_sync_output(pulled.out);
  ASSERT_EQ(o.blocks.size(), 1u) << pulled.out;
  EXPECT_TRUE(o.blocks[0].succeeded()) << o.blocks[0].failure();
  EXPECT_EQ(o.total_chunks, 12u);
  EXPECT_EQ(chunk_names(puller), chunk_names(server));
  EXPECT_EQ(paths_of(puller), paths_of(server));
}

}  // namespace
}  // namespace vesko::cli::testing
