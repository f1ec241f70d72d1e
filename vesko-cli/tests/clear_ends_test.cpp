// How a backup or a restore ends when the user stops it or the system refuses it descriptors:
// one line and the status a shell expects, what was acknowledged kept, never an abort.
#include <signal.h>

#include <regex>

#include "backup_fixture.hpp"

namespace fs = std::filesystem;

namespace vesko::cli::testing {
namespace {

using ClearEnds = NodeHome;

std::size_t files_below(const fs::path& root) {
  if (!fs::exists(root)) return 0;
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

void small_tree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path p = root / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i));
    fs::create_directories(p.parent_path());
    write_file(p, std::string(1024, static_cast<char>('a' + i % 26)) + std::to_string(i));
  }
}

TEST_F(ClearEnds, SignalsEndBackupAndRestoreInOrder) {
  constexpr int kFiles = 1500;
  const fs::path full = dir_ / "full";
  small_tree(full, kFiles);
  ASSERT_EQ(backup(full).exit_code, 0);

  struct Case {
    const char* name;
    bool backup;
    int signal;
    int status;
  };
  const Case cases[] = {
      {"backup, Ctrl-C", true, SIGINT, 130},
      {"backup, SIGTERM", true, SIGTERM, 143},
      {"restore, Ctrl-C", false, SIGINT, 130},
      {"restore, SIGTERM", false, SIGTERM, 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path where =
        dir_ / (std::string(c.backup ? "src" : "out") + std::to_string(c.signal));
    if (c.backup) small_tree(where, kFiles);
    RunOptions o;
    o.args = {c.backup ? "backup" : "restore", where.string()};
    o.env = env();
    o.stdin_data = std::string(kPassword) + "\n";
    // Sent once the work is well under way, and far from its end.
    o.signal_when_output_has = c.backup ? "  100 files processed..." : "  \u2713 ";
    o.send_signal = c.signal;
    auto r = run(o);
    ASSERT_TRUE(r.exited()) << "signal " << r.signal << "\n" << r.out << r.err;
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    const std::string what = c.backup ? "backed up" : "restored";
    std::smatch m;
    const std::string sig = c.signal == SIGINT ? "SIGINT" : "SIGTERM";
    ASSERT_TRUE(std::regex_search(
        r.err, m, std::regex("Error: Interrupted by " + sig + ": ([0-9]+) files " + what + "\n$")))
        << r.err;
    const std::size_t done = std::stoul(m[1]);
    // The closing line is the only one: no summary.
    EXPECT_EQ(r.out.find(c.backup ? "Backup complete" : "Restored "), std::string::npos) << r.out;
    if (c.backup) {
      EXPECT_GE(done, 100u);
      EXPECT_LE(done, static_cast<std::size_t>(kFiles));
      // What was reported is stored, and only that.
      const fs::path back = dir_ / ("check" + std::to_string(c.signal));
      ASSERT_EQ(restore(back).exit_code, 0);
      EXPECT_EQ(files_below(restored_at(back, where)), done);
    } else {
      EXPECT_GE(done, 1u);
      EXPECT_EQ(files_below(where), done);  // whole files, no temporary left
      for (const auto& e : fs::recursive_directory_iterator(where)) {
        if (!e.is_regular_file()) continue;
        const fs::path source = "/" / fs::relative(e.path(), where);
        EXPECT_EQ(read_file(e.path()), read_file(source)) << source;
      }
    }
  }
}

TEST_F(ClearEnds, TooFewDescriptorsAreErrorsNeverAnAbort) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers probe memory through a pipe of their own: without descriptors to spare they
  // take sound objects for broken ones.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  small_tree(dir_ / "src", 200);
  ASSERT_EQ(backup(dir_ / "src").exit_code, 0);
  for (const unsigned limit : {6u, 9u, 14u, 20u}) {
    for (const std::string command : {"backup", "restore", "status"}) {
      SCOPED_TRACE(command + " with " + std::to_string(limit) + " descriptors");
      RunOptions o;
      o.args = {command};
      if (command != "status")
        o.args.push_back((dir_ / (command == "backup" ? "src" : "out")).string());
      o.env = env();
      o.stdin_data = std::string(kPassword) + "\n";
      o.open_files_limit = limit;
      auto r = run(o);
      ASSERT_TRUE(r.exited()) << "signal " << r.signal << "\n" << r.out << r.err;
      EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code;
      if (r.exit_code == 1) {
        EXPECT_NE((r.out + r.err).find("Too many open files"), std::string::npos) << r.out << r.err;
      }
    }
  }
}

}  // namespace
}  // namespace vesko::cli::testing
