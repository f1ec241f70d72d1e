// `vesko sync` between real processes on a LAN of network namespaces.
#include <signal.h>

#include <future>
#include <set>

#include "support/held_syncs.hpp"
#include "support/lan_fixture.hpp"
#include "support/sync_output.hpp"

namespace vesko::cli::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRejected = "Handshake rejected: Network ID mismatch: the network ids differ";

bool peer_went_away(const std::string& failure) {
  return failure.rfind("Connection failed: ", 0) == 0 || failure == "Request timed out";
}

TEST_F(LanTest, ALoneNodeFindsNobody) {
  // Two LANs of one host each, so that the two commands run at once without meeting.
  Lan lan_sync(1), lan_nodes(1);
  LanNode a(lan_sync, 0, root_.path(), "lan-a"), b(lan_nodes, 0, root_.path(), "lan-b");
  auto sync = std::async(std::launch::async, [&] { return a.run({"sync"}); });
  const Finished nodes = b.run({"nodes"});
  const Finished synced = sync.get();

  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  EXPECT_EQ(synced.err, "Password: ");
  EXPECT_EQ(command_lines(synced.out),
            (std::vector<std::string>{"Starting sync...", "Discovering peers...",
                                      "No peers found. Make sure other nodes are running."}))
      << synced.out;
  ASSERT_EQ(nodes.status, 0) << nodes.out << nodes.err;
  EXPECT_EQ(nodes.err, "Password: ");
  EXPECT_EQ(command_lines(nodes.out),
            (std::vector<std::string>{
                "Discovering peers...", "", "No other nodes found on LAN.", "",
                "Make sure other nodes are:", "  - Running 'vesko-node' or 'vesko sync'",
                "  - On the same network", "  - Using the same network_id"}))
      << nodes.out;
}

// Three nodes of one network and one of another run `sync` at the same time, with a JavaScript
// peer of the network that keeps each of them alive until the others have pulled from it.
TEST_F(LanTest, ThreeNodesSyncingAtOnceEachPullTheOthersBackups) {
#if defined(__SANITIZE_ADDRESS__)
  // The scene rests on a three-second discovery window that sanitized nodes under the suite's
  // parallel load can miss; the optimised build plays it.
  GTEST_SKIP() << "timing scene: run in the optimised build";
#endif
  if (auto why = js_unavailable()) GTEST_SKIP() << *why;
  Lan lan(5);
  std::vector<std::unique_ptr<LanNode>> nodes;
  for (const char* name : {"lan-a", "lan-b", "lan-c", "lan-d"})
    nodes.push_back(
        std::make_unique<LanNode>(lan, static_cast<int>(nodes.size()), root_.path(), name));
  LanNode &a = *nodes[0], &b = *nodes[1], &c = *nodes[2], &d = *nodes[3];
  for (LanNode* n : {&b, &c}) ASSERT_EQ(n->join(a.network_id()).status, 0);
  const std::vector<LanNode*> members = {&a, &b, &c};
  // Per member: three files of one chunk each and an empty file (an entry without chunks).
  std::set<std::string> all_paths;
  for (LanNode* n : members) {
    const fs::path dir = make_files(n->name(), 3, 300000, static_cast<unsigned>(n->name().back()));
    write_file(dir / (n->name() + "-empty"), "");
    ASSERT_EQ(n->backup(dir).status, 0);
    for (const auto& p : paths_of(*n)) all_paths.insert(p);
  }
  ASSERT_EQ(all_paths.size(), 12u);
  ASSERT_EQ(d.backup(make_files("lan-d", 1, 1000, 9)).status, 0);
  const std::set<std::string> d_paths = paths_of(d);

  std::map<const LanNode*, std::uint64_t> files_total, chunks_total;
  const auto count = [&](const HeldSync& s) {
    const SyncOutput o = parse_sync_output(s.process->out());
    files_total[s.node] += o.total_files.value_or(0);
    chunks_total[s.node] += o.total_chunks.value_or(0);
  };
  {
    JsSyncPeer holder(lan, 4, {a.network_id(), "js-holder", "js-holder", {}, true, 90});
    std::vector<HeldSync> syncs;
    for (LanNode* n : members) {
      HeldSync s{n, {}};
      for (LanNode* other : members)
        if (other != n) s.pulled_by.push_back(other);
      syncs.push_back(std::move(s));
    }
    syncs.push_back({&d, {&a, &b, &c}, {}, false});
    ASSERT_TRUE(run_held_syncs(holder, syncs, 60s));

    for (auto& s : syncs) {
      const std::string out = s.process->out();
      SCOPED_TRACE(s.node->name() + ":\n" + out);
      EXPECT_EQ(s.status, 0);
      const SyncOutput o = parse_sync_output(out);
      ASSERT_GE(o.head.size(), 3u);
      EXPECT_EQ(o.head[0], "Starting sync...");
      EXPECT_EQ(o.head[1], "Discovering peers...");
      EXPECT_EQ(o.head[2], "Found 4 peer(s)");
      EXPECT_EQ(o.blocks.size(), 4u);
      EXPECT_TRUE(o.complete);
      std::uint64_t files = 0, chunks = 0;
      int rejected = 0;
      for (const auto& blk : o.blocks) {
        if (blk.succeeded()) {
          EXPECT_EQ(blk.lines.size(), 2u) << "no chunk failed, so two count lines";
          files += blk.files();
          chunks += blk.chunks();
        } else if (blk.failure() == kRejected) {
          ++rejected;
        } else {
          EXPECT_TRUE(peer_went_away(blk.failure())) << blk.failure();
        }
      }
      EXPECT_EQ(o.total_files, files);
      EXPECT_EQ(o.total_chunks, chunks);
      if (s.node == &d) {
        EXPECT_EQ(files + chunks, 0u);
        // The answering side never tells a stranger the network id.
        EXPECT_EQ(out.find(a.network_id()), std::string::npos);
      } else {
        EXPECT_EQ(rejected, 1) << "the node of the other network, and only it, rejects";
      }
      count(s);
    }
  }

  // A pull that lost the race with its peer's end is made again, this time with the peer held.
  for (int round = 0; round < 6; ++round) {
    const LanNode *puller = nullptr, *source = nullptr;
    for (LanNode* x : members)
      for (LanNode* y : members)
        if (!puller && x != y) {
          const auto have = paths_of(*x);
          for (const auto& p : paths_of(*y))
            if (fs::path(p).filename().string().rfind(y->name() + "-", 0) == 0 && !have.count(p))
              puller = x, source = y;
        }
    if (!puller) break;
    JsSyncPeer holder(lan, 4, {a.network_id(), "js-holder", "js-holder", {}, true, 60});
    std::vector<HeldSync> syncs;
    syncs.push_back({puller, {}});
    syncs.push_back({source, {puller}});
    ASSERT_TRUE(run_held_syncs(holder, syncs, 40s));
    for (auto& s : syncs) count(s);
    EXPECT_TRUE(finished_block_for(syncs[0].process->out(), *puller, *source))
        << syncs[0].process->out();
  }

  for (LanNode* n : members) {
    SCOPED_TRACE(n->name());
    EXPECT_EQ(paths_of(*n), all_paths);
    EXPECT_EQ(entries_missing_chunks(*n), std::vector<std::string>{});
    EXPECT_EQ(misnamed_chunks(n->chunk_files()), std::vector<std::string>{});
    // Each entry and each chunk of the other two came exactly once.
    EXPECT_EQ(files_total[n], 8u);
    EXPECT_EQ(chunks_total[n], 6u);
    EXPECT_EQ(status_counts(*n), (std::pair<std::string, std::string>{"12", "9"}));
  }
  EXPECT_EQ(paths_of(d), d_paths);
  EXPECT_EQ(status_counts(d), (std::pair<std::string, std::string>{"1", "1"}));
}

// The peer being pulled from is killed in the middle of its chunks: that block fails, the next
// peer is synced, and the store shows no entry whose chunks are missing.
TEST_F(LanTest, APeerKilledInTheMiddleOfItsChunks) {
  if (auto why = js_unavailable()) GTEST_SKIP() << *why;
  Lan lan(4);
  LanNode x(lan, 0, root_.path(), "lan-x"), y1(lan, 1, root_.path(), "lan-y1"),
      y2(lan, 2, root_.path(), "lan-y2");
  for (LanNode* n : {&y1, &y2}) ASSERT_EQ(n->join(x.network_id()).status, 0);
  // Several batches of chunks each.
  auto b1 = std::async(std::launch::async,
                       [&] { return y1.backup(make_files("lan-y1", 220, 24000, 1)); });
  auto b2 = std::async(std::launch::async,
                       [&] { return y2.backup(make_files("lan-y2", 220, 24000, 2)); });
  ASSERT_EQ(b1.get().status, 0);
  ASSERT_EQ(b2.get().status, 0);
  const auto y1_paths = paths_of(y1), y2_paths = paths_of(y2);

  JsSyncPeer holder(lan, 3, {x.network_id(), "js-holder", "js-holder", {}, true, 120});
  std::vector<HeldSync> syncs;
  syncs.push_back({&x, {}, {{"VESKO_LOG", "vesko=info,vesko_sync::sync=debug"}}});
  syncs.push_back({&y1, {&x}});
  syncs.push_back({&y2, {&x}});
  const LanNode* victim = nullptr;
  std::size_t first_batch = 0;  // stored before the kill: the second batch was asked for
  // The first of the two it pulls from, so that another follows it.
  ASSERT_TRUE(run_held_syncs(holder, syncs, 120s, [&] {
    if (victim) return;
    const std::string out = syncs[0].process->out();
    const auto at = out.find("Handshake successful with lan-y");
    if (at == std::string::npos) return;
    const std::string batch = "Requesting batch of ";
    const auto first = out.find(batch, at);
    if (first == std::string::npos || out.find(batch, first + 1) == std::string::npos) return;
    first_batch = std::stoul(out.substr(first + batch.size()));
    victim = out.compare(at + 31, 2, "1 ") == 0 ? &y1 : &y2;
    syncs[victim == &y1 ? 1 : 2].process->signal(SIGKILL);
  }));
  ASSERT_NE(victim, nullptr) << syncs[0].process->out();
  const LanNode& next = victim == &y1 ? y2 : y1;

  const std::string out = syncs[0].process->out();
  SCOPED_TRACE(out);
  EXPECT_EQ(syncs[0].status, 0);
  const SyncOutput o = parse_sync_output(out);
  EXPECT_TRUE(o.complete);
  bool failed_seen = false, next_synced = false;
  for (const auto& blk : o.blocks) {
    if (blk.peer == victim->name()) {
      failed_seen = true;
      EXPECT_TRUE(peer_went_away(blk.failure())) << blk.failure();
    }
    if (blk.peer == next.name()) {
      EXPECT_TRUE(failed_seen) << "the killed peer came first";
      next_synced = blk.succeeded();
    }
  }
  EXPECT_TRUE(failed_seen);
  EXPECT_TRUE(next_synced);

  const auto have = paths_of(x);
  for (const auto& p : (victim == &y1 ? y2_paths : y1_paths)) EXPECT_TRUE(have.count(p)) << p;
  EXPECT_EQ(entries_missing_chunks(x), std::vector<std::string>{});
  const auto chunks = x.chunk_files();
  EXPECT_EQ(misnamed_chunks(chunks), std::vector<std::string>{});
  // What came of the killed peer before its end stays.
  EXPECT_GT(first_batch, 0u);
  EXPECT_GE(chunks.size(), 220u + first_batch);
}

}  // namespace
}  // namespace vesko::cli::testing
