// A folder backup killed with SIGKILL part-way leaves a store that works and an index whose
// every entry restores intact.
#include "backup_fixture.hpp"

namespace fs = std::filesystem;

namespace vesko::cli::testing {
namespace {

using BackupKilled = NodeHome;

TEST_F(BackupKilled, EveryIndexedFileRestoresIntact) {
  const fs::path src = dir_ / "src";
  for (int i = 0; i < 420; ++i) {
    if (i % 3 == 0) {
      write_text(src / ("t" + std::to_string(i % 5)) / ("f" + std::to_string(i)), 40000 + i * 300,
                 i);
    } else {
      write_random(src / ("r" + std::to_string(i % 4)) / ("f" + std::to_string(i)), 20000 + i * 500,
                   i);
    }
  }
  write_random(src / "big", 9 * 1048576, 99);
  std::mt19937 rng(5);
  bool killed_once = false;
  for (int round = 0; round < 3; ++round) {
    RunOptions o;
    o.args = {"backup", src.string()};
    o.env = env();
    o.stdin_data = std::string(kPassword) + "\n";
    // Killed part-way, at a later point each round: a while after a progress line, so that some
    // files are indexed and others are not, however fast the machine is.
    o.kill_when_err_has = std::to_string(100 * (round + 1)) + " files processed";
    o.kill_delay = std::chrono::milliseconds(rng() % 150);
    o.timeout = std::chrono::milliseconds(60000);
    const auto r = run(o);
    killed_once = killed_once || r.timed_out;

    auto status = run_vesko({"status"}, env());
    ASSERT_EQ(status.exit_code, 0) << status.out << status.err;
    const fs::path out = dir_ / ("out" + std::to_string(round));
    const auto restored = restore(out);
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    if (restored.out == "No files backed up yet.\n") continue;
    EXPECT_EQ(restored.out.find("\u2717"), std::string::npos) << restored.out;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      if (!e.is_regular_file()) continue;
      const fs::path rel = fs::relative(e.path(), restored_at(out, src));
      ASSERT_EQ(read_file(e.path()), read_file(src / rel)) << rel;
    }
  }
  EXPECT_TRUE(killed_once);
}

// Files are committed in groups, one index flush each; a file is reported (logged and counted)
// only after its group's flush. Killed while later groups are in flight, every file reported so
// far restores intact and nothing of an unfinished group is restorable half-way.
TEST_F(BackupKilled, EveryReportedFileIsDurableWhenAGroupIsCutShort) {
  const fs::path src = dir_ / "src";
  for (int i = 0; i < 900; ++i) {
    const fs::path p = src / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i));
    if (i % 2 == 0) {
      write_text(p, 1000 + i * 13, i);
    } else {
      write_random(p, 1500 + i * 11, i);
    }
  }
  write_random(src / "big", 6 * 1048576, 7);
  const auto reported = [](const std::string& out) {
    std::set<std::string> paths;
    const std::string head = "Backed up ", arrow = " \u2192 ";
    for (std::size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
      const std::size_t from = at + head.size(), to = out.find(arrow, from);
      if (to != std::string::npos) paths.insert(out.substr(from, to - from));
    }
    return paths;
  };
  std::mt19937 rng(11);
  std::set<std::string> counted;
  bool killed_once = false;
  for (int round = 0; round < 3; ++round) {
    RunOptions o;
    o.args = {"backup", src.string()};
    o.env = env();
    o.env["VESKO_LOG"] = "vesko=debug";
    o.stdin_data = std::string(kPassword) + "\n";
    o.kill_when_err_has = std::to_string(100 * (2 * round + 1)) + " files processed";
    o.kill_delay = std::chrono::milliseconds(rng() % 60);
    o.timeout = std::chrono::milliseconds(60000);
    const auto r = run(o);
    killed_once = killed_once || r.timed_out;
    const auto now = reported(r.out);
    counted.insert(now.begin(), now.end());

    const fs::path out = dir_ / ("out" + std::to_string(round));
    const auto restored = restore(out);
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_EQ(restored.out.find("\u2717"), std::string::npos) << restored.out;
    for (const auto& path : counted) {
      ASSERT_TRUE(fs::exists(out / path)) << "reported but not restorable: " << path;
    }
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      if (!e.is_regular_file()) continue;
      const fs::path rel = fs::relative(e.path(), restored_at(out, src));
      ASSERT_EQ(read_file(e.path()), read_file(src / rel)) << rel;
    }
  }
  EXPECT_FALSE(counted.empty());
  EXPECT_TRUE(killed_once);
}

}  // namespace
}  // namespace vesko::cli::testing
