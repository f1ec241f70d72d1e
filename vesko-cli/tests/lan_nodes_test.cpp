// `vesko nodes` on a LAN of network namespaces, while other nodes run `sync`.
#include <set>
#include <thread>

#include "support/lan_fixture.hpp"
#include "support/sync_output.hpp"

namespace vesko::cli::testing {
namespace {

using namespace std::chrono_literals;

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string row(const std::string& mark, const std::string& label) {
  return "\u2502  " + mark + " " + label + std::string(36 - label.size(), ' ') + " \u2502";
}

// One node starts `sync` a second before `nodes` starts, so its handshake with the `nodes` task
// comes within the discovery wait; another starts a second after, so it is only discovered. The
// scene rests on three-second windows of processes started a second apart: on a loaded machine a
// start can slip past its window, and then the scene is played again on fresh nodes, at most
// three times in all.
TEST_F(LanTest, NodesMarksTheSyncThatHandshookWithIt) {
#if defined(__SANITIZE_ADDRESS__)
  // Under the sanitizers and the test suite's parallel load the nodes keep none of the scene's
  // one-second gaps; the optimised build plays it.
  GTEST_SKIP() << "timing scene: run in the optimised build";
#endif
  const std::string line = times("\u2500", 41);
  const std::string early_row = row("\u25CF", "lan-early"), late_row = row("\u25CB", "unknown");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::filesystem::path root = root_.path() / ("scene-" + std::to_string(attempt));
    std::filesystem::create_directories(root);
    Lan lan(3);
    LanNode early(lan, 0, root, "lan-early"), lister(lan, 1, root, "lan-lister"),
        late(lan, 2, root, "lan-late");
    for (LanNode* n : {&lister, &late}) ASSERT_EQ(n->join(early.network_id()).status, 0);

    auto early_sync = early.start({"sync"});
    ASSERT_TRUE(early_sync->wait_out("Discovering peers...", 10s))
        << early_sync->out() << early_sync->err();
    std::this_thread::sleep_for(1s);
    auto nodes = lister.start({"nodes"});
    ASSERT_TRUE(nodes->wait_out("Discovering peers...", 10s)) << nodes->out() << nodes->err();
    std::this_thread::sleep_for(1s);
    auto late_sync = late.start({"sync"});

    ASSERT_EQ(nodes->wait_exit(20s), 0) << nodes->out() << nodes->err();
    const std::vector<std::string> lines = command_lines(nodes->out());
    const bool in_time = lines.size() == 12u && std::set<std::string>{lines[5], lines[6]} ==
                                                    std::set<std::string>{early_row, late_row};
    if (!in_time && attempt < 3) {
      early_sync->wait_exit(30s);
      late_sync->wait_exit(30s);
      continue;
    }
    ASSERT_EQ(lines.size(), 12u) << nodes->out();
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + 5),
        (std::vector<std::string>{"Discovering peers...", "", "\u250C" + line + "\u2510",
                                  "\u2502  DISCOVERED NODES" + std::string(23, ' ') + "\u2502",
                                  "\u251C" + line + "\u2524"}));
    // The list has no order of its own.
    EXPECT_EQ((std::set<std::string>{lines[5], lines[6]}),
              (std::set<std::string>{early_row, late_row}));
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + 7, lines.end()),
        (std::vector<std::string>{
            "\u251C" + line + "\u2524", "\u2502  2 node(s) found" + std::string(24, ' ') + "\u2502",
            "\u2514" + line + "\u2518", "",
            "\u25CF = authenticated, \u25CB = discovered (not yet authenticated)"}));

    // The syncing node's block for the lister: it answers the handshake but has no store to
    // serve.
    ASSERT_EQ(early_sync->wait_exit(30s), 0) << early_sync->out();
    bool seen = false;
    for (const auto& b : parse_sync_output(early_sync->out()).blocks)
      if (b.peer == "lan-lister") {
        seen = true;
        EXPECT_EQ(b.failure(), "Protocol error: Store not available");
      }
    EXPECT_TRUE(seen) << early_sync->out();
    EXPECT_TRUE(late_sync->wait_exit(30s).has_value());
    return;
  }
}

}  // namespace
}  // namespace vesko::cli::testing
