// What a killed command leaves behind: a restore leaves no partial files in the target and
// removes nothing it did not create; temporary chunk files in the store are cleared by the next
// command that may clear them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup_fixture.hpp"
#include "vesko-core/store.hpp"

namespace fs = std::filesystem;

namespace vesko::cli::testing {
namespace {

using Leftovers = NodeHome;

std::set<std::string> temp_files_below(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".vesko.tmp")) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

// However much a user's file looks like a restore's temporary file, a restore never removes it.
TEST_F(Leftovers, RestoreNeverRemovesAFileItDidNotCreate) {
  const fs::path src = dir_ / "src";
  put(src / "a/one", "1");
  put(src / "b/two", "2");
  ASSERT_EQ(backup(src).exit_code, 0);
  const fs::path out = dir_ / "out";
  const fs::path a = restored_at(out, src) / "a", b = restored_at(out, src) / "b";
  const std::vector<fs::path> planted = {
      a / ".one.99999999-0123456789abcdef.vesko.tmp",
      a / ".one.0123456789abcdef-0.vesko.tmp",
      a / ".other.0123456789abcdef-7.vesko.tmp",
      b / ".two.99999997-00000000000000ff.vesko.tmp",
      a / ".one.swp",
      a / ".one.tmp-0123456789abcdef",
  };
  for (const auto& p : planted) put(p, "the user's");
  fs::create_directories(b / ".dir.0123456789abcdef-0.vesko.tmp");

  for (int run = 0; run < 2; ++run) {  // into an empty folder, then over the restored files
    auto r = restore(out);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const auto& p : planted) EXPECT_EQ(read_file(p), "the user's") << p;
    EXPECT_TRUE(fs::is_directory(b / ".dir.0123456789abcdef-0.vesko.tmp"));
    EXPECT_EQ(read_file(a / "one"), "1");
    EXPECT_EQ(read_file(b / "two"), "2");
    EXPECT_EQ(temp_files_below(out).size(), 5u);  // the planted ones alone
  }
}

// Whether files without a name can be made in `dir` (else restores pass through named ones).
bool unnamed_files_in(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST_F(Leftovers, RestoreKilledMidWriteLeavesNoTemporaryFiles) {
  const fs::path src = dir_ / "src";
  for (int i = 0; i < 6; ++i) write_random(src / ("big" + std::to_string(i)), 12 * 1048576, i);
  ASSERT_EQ(backup(src).exit_code, 0);
  if (!unnamed_files_in(dir_.path())) GTEST_SKIP() << "no unnamed files on this file system";
  bool killed = false;
  for (int round = 0; round < 3 && !killed; ++round) {
    // A fresh folder each round: a file that replaces another passes through a name.
    const fs::path out = dir_ / ("out" + std::to_string(round));
    RunOptions o;
    o.args = {"restore", out.string()};
    o.env = env();
    o.stdin_data = std::string(kPassword) + "\n";
    o.kill_when_err_has = "Password: ";
    o.kill_delay = std::chrono::milliseconds(400 + 150 * round);
    killed = run(o).timed_out;
    if (fs::exists(out)) {
      EXPECT_EQ(temp_files_below(out), std::set<std::string>{}) << round;
    }
  }
  const fs::path out = dir_ / "out0";
  auto r = restore(out);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(temp_files_below(out), std::set<std::string>{});
  RunOptions diff;
  diff.program = "/usr/bin/diff";
  diff.args = {"-r", src.string(), restored_at(out, src).string()};
  EXPECT_EQ(run(diff).exit_code, 0);
}

// Only a writing open clears them: reading commands write nothing.
TEST_F(Leftovers, OpeningTheStoreForWritingRemovesTemporaryChunkFilesOnlyWhenItHoldsTheLock) {
  put(dir_ / "src/f", "content");
  ASSERT_EQ(backup(dir_ / "src").exit_code, 0);
  const fs::path chunk = *chunk_files().begin();
  const fs::path sub = chunk.parent_path();
  const std::string hex64 = chunk.filename().string();
  const std::string stored = read_file(chunk);
  struct Planted {
    fs::path path;
    bool removed;
  };
  const std::vector<Planted> planted = {
      {sub / (".tmp-" + hex64 + "-0123456789abcdef"), true},
      {data_dir() / "7f" / (".tmp-7f" + hex64.substr(2) + "-00000000000000aa"), true},
      // Not temporary chunk files: left alone.
      {sub / "notes", false},
      {sub / "tmp-x", false},
      {data_dir() / ".tmp-in-the-data-folder", false},
      {home_ / ".tmp-in-the-home", false},
  };
  // While another process holds the store, its temporary files may be live: they stay.
  {
    auto held = core::Store::open_at(home_);
    ASSERT_TRUE(held.has_value());
    for (const auto& p : planted) put(p.path, "partial");
    auto r = backup(dir_ / "src");
    EXPECT_EQ(r.exit_code, 1);
    for (const auto& p : planted) EXPECT_TRUE(fs::exists(p.path)) << p.path;
  }
  auto status = run_vesko({"status"}, env());
  ASSERT_EQ(status.exit_code, 0) << status.err;
  for (const auto& p : planted) EXPECT_TRUE(fs::exists(p.path)) << p.path;
  auto r = backup(dir_ / "src");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const auto& p : planted) EXPECT_EQ(fs::exists(p.path), !p.removed) << p.path;
  EXPECT_EQ(read_file(chunk), stored);  // the chunk itself stands
}

TEST_F(Leftovers, BackupKilledMidRunLeavesNoTemporaryChunkFilesAfterTheNextBackup) {
  const fs::path src = dir_ / "src";
  for (int i = 0; i < 300; ++i)
    write_random(src / ("d" + std::to_string(i % 5)) / std::to_string(i), 70000, i);
  RunOptions o;
  o.args = {"backup", src.string()};
  o.env = env();
  o.stdin_data = std::string(kPassword) + "\n";
  o.kill_when_err_has = "100 files processed";
  o.kill_delay = std::chrono::milliseconds(20);
  run(o);
  put(dir_ / "other" / "f", "another file");
  auto r = backup(dir_ / "other");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const auto& f : chunk_files()) EXPECT_FALSE(f.filename().string().starts_with(".tmp-")) << f;
}

}  // namespace
}  // namespace vesko::cli::testing
