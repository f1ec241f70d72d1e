// `vesko backup` from outside: what it prints, what it stores, what it leaves out.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "backup_fixture.hpp"

namespace fs = std::filesystem;

namespace vesko::cli::testing {
namespace {

using BackupCommand = NodeHome;

// Hashes the file with the separate b3sum program, so the expected names do not come from the code
// under test. The cut at 64 keeps the hex digits of a 32-byte hash and drops the newline after
// them.
std::string b3sum(const fs::path& p) {
  RunOptions o;
  o.program = "/usr/bin/b3sum";
  o.args = {"--no-names", p.string()};
  auto r = run(o);
  return r.out.substr(0, 64);
}

TEST_F(BackupCommand, ChunkFilesAreNamedByTheirHashAndASecondRunDeduplicatesAll) {
  const fs::path src = dir_ / "src";
  write_random(src / "r1", 3 * 1048576 + 17, 1);
  write_text(src / "deep/er/t1", 1500000, 2);
  put(src / "small", "five!");
  put(src / "empty", "");
  auto first = backup(src);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Chunks hold up to 1048576 bytes: r1 makes three full ones and one of 17 bytes, t1 two, small
  // one and empty none, so 7. The sizes add up to 4645750 bytes, which is 4.4 MB when an MB is
  // 1048576 bytes.
  EXPECT_EQ(first.out, "Backing up: " + fs::canonical(src).string() +
                           "\n\n  4 files, 4.4 MB total\n  7 chunks (7 new, 0 "
                           "deduplicated)\n\n\u2713 Backup complete\n");
  const auto chunks = chunk_files();
  EXPECT_EQ(chunks.size(), 7u);
  for (const auto& c : chunks) {
    // The hash is taken over the chunk file as it lies on disk, and its first two hex digits name
    // the folder that holds it.
    EXPECT_EQ(c.filename().string(), b3sum(c));
    EXPECT_EQ(c.parent_path().filename().string(), c.filename().string().substr(0, 2));
  }
  auto second = backup(src);
  ASSERT_EQ(second.exit_code, 0);
  EXPECT_NE(second.out.find("  7 chunks (0 new, 7 deduplicated)\n"), std::string::npos)
      << second.out;
  // The same set of paths means the second run neither added nor removed a chunk file.
  EXPECT_EQ(chunk_files(), chunks);
  auto status = run_vesko({"status"}, env());
  // Still 4 after two runs: backing up a path again replaces its entry instead of adding one. The
  // space after the digit keeps a number such as 40 from matching.
  EXPECT_NE(status.out.find("\u2502  Files:   4 "), std::string::npos) << status.out;
}

// The parent folder bears a name that a folder walk would exclude, yet the file is stored because
// it was named directly. The output is compared whole, so a heading or a line of totals would fail
// the test.
TEST_F(BackupCommand, SingleFileIsRecordedUnderItsNameWithoutLimitsOrPatterns) {
  const fs::path inside = dir_ / "node_modules" / "one.txt";
  put(inside, "x");
  auto r = backup(inside);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\n\u2713 Backup complete\n");
  const fs::path restored = dir_ / "out";
  auto back = restore(restored);
  EXPECT_EQ(read_file(restored_at(restored, inside)), "x");

  // At debug level the one file's line shows what it stored.
  put(dir_ / "five.txt", "hello");
  // The debug line names the file by its index key, without the leading "/", unlike the messages
  // that print the path as given.
  auto debug = vesko({"backup", (dir_ / "five.txt").string()}, {{"VESKO_LOG", "vesko=debug"}});
  EXPECT_NE(debug.out.find(" vesko::cli::backup: Backed up " + key_of(dir_ / "five.txt") +
                           " \u2192 5 bytes, 1 chunks (1 new)\n"),
            std::string::npos)
      << debug.out;
}

// A path that exists but is neither a file nor a folder gets the "does not exist" message, while a
// truly missing one reports the system's error.
TEST_F(BackupCommand, PathErrors) {
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = backup(fifo);
  EXPECT_EQ(r.exit_code, 1);
  // Starts at "Error" because the password prompt goes to the same stream before it.
  EXPECT_EQ(r.err.substr(r.err.find("Error")),
            "Error: Path does not exist: " + fifo.string() + "\n");
  r = backup(dir_ / "missing");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: Cannot back up " + (dir_ / "missing").string() +
                       ": No such file or directory (os error 2)\n"),
            std::string::npos)
      << r.err;
  auto uninit = run_vesko({"backup", dir_.path().string()},
                          {{"VESKO_HOME", (dir_ / "nohome").string()}}, "pw\n");
  EXPECT_EQ(uninit.exit_code, 1);
  // Comparing all of stderr also shows that no password is asked for when the home was never
  // initialized.
  EXPECT_EQ(uninit.err, "Error: Not initialized. Run 'vesko init' first.\n");
}

TEST_F(BackupCommand, ExclusionsAndLinksAreNeverRead) {
  const fs::path src = dir_ / "src";
  put(src / "keep.txt", "k");
  put(src / "my_node_modules_x", "k");
  put(src / "node_modules/pkg/index.js", "no");
  put(src / "sub/.git/config", "no");
  put(src / "sub/target/out.o", "no");
  put(src / "notes.tmp", "custom");
  put(dir_ / "elsewhere/secret", "no");
  fs::create_symlink(dir_ / "elsewhere/secret", src / "file-link");
  fs::create_directory_symlink(dir_ / "elsewhere", src / "folder-link");
  // Custom patterns replace the defaults in config.json.
  auto config = read_file(home_ / "config.json");
  const auto at = config.find("\"exclude_patterns\"");
  ASSERT_NE(at, std::string::npos);
  // Everything from the key to the end of the file is replaced, and the new text closes the JSON
  // object itself.
  config =
      config.substr(0, at) +
      "\"exclude_patterns\": [\"**/node_modules/**\", \"**/.git/**\", \"target\", \"*.tmp\"]\n}\n";
  put(home_ / "config.json", config);

  auto r = backup(src);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // One byte each from keep.txt and my_node_modules_x. The latter shows that a pattern must match
  // a whole name, not a part of it; following either link would have added the file in elsewhere.
  EXPECT_NE(r.out.find("  2 files, 2 bytes total\n"), std::string::npos) << r.out;
  const fs::path out = dir_ / "out";
  ASSERT_EQ(restore(out).exit_code, 0);
  std::set<std::string> restored;
  for (const auto& e : fs::recursive_directory_iterator(out))
    if (e.is_regular_file())
      restored.insert(fs::relative(e.path(), restored_at(out, src)).string());
  EXPECT_EQ(restored, (std::set<std::string>{"keep.txt", "my_node_modules_x"}));
}

// The patterns judge only what lies below the named folder: a folder named by the user is backed
// up even when it, or a folder above it, bears an excluded name; below it the patterns still hold.
TEST_F(BackupCommand, FolderBelowAnExcludedNameIsBackedUp) {
  for (const char* parent : {".git", "target", ".cache", "Downloads", "node_modules"}) {
    const fs::path src = dir_ / parent / "proj";
    put(src / "f", "x");
    put(src / "sub" / parent / "skipped", "y");
    // Naming proj puts the excluded name above the walked folder, and naming its parent makes it
    // the walked folder itself. Both times f is the one file counted, since sub/<parent>/skipped
    // lies below and stays excluded.
    for (const fs::path& named : {src, dir_ / parent}) {
      auto r = backup(named);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_NE(r.out.find("\n  1 files, 1 bytes total\n"), std::string::npos)
          << named << ": " << r.out;
    }
  }
}

// The limit is inclusive: 104857600 bytes, exactly 100 times 1048576, is backed up, and one byte
// more is skipped.
TEST_F(BackupCommand, LargeFileBoundaryInAFolder) {
  const fs::path src = dir_ / "src";
  fs::create_directories(src);
  for (auto [name, size] : {std::pair{"exact", 104857600}, std::pair{"over", 104857601}}) {
    put(src / name, "");
    // Extending an empty file this way makes it read as zeros without writing 100 MB, and gives
    // every chunk the same content.
    ASSERT_EQ(::truncate((src / name).c_str(), size), 0);
  }
  auto r = backup(src);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Skipping large file (>100.0 MB): " + fs::canonical(src / "over").string()),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  1 files, 100.0 MB total\n"), std::string::npos) << r.out;
  // 100 zero chunks are one chunk file.
  EXPECT_NE(r.out.find("  100 chunks (1 new, 99 deduplicated)\n  1 large files skipped (>100MB)\n"),
            std::string::npos)
      << r.out;
}

// A line appears at each full hundred, so 250 files give 100 and 200 but none for the last 50.
// Progress goes to stderr and the totals to stdout.
TEST_F(BackupCommand, ProgressLinesFor250Files) {
  const fs::path src = dir_ / "src";
  for (int i = 0; i < 250; ++i)
    put(src / ("d" + std::to_string(i % 7)) / std::to_string(i), std::to_string(i));
  auto r = backup(src);
  ASSERT_EQ(r.exit_code, 0);
  std::regex progress("  (\\d+) files processed\\.\\.\\.\n");
  std::set<std::string> seen;
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), progress), end; it != end; ++it)
    seen.insert((*it)[1]);
  EXPECT_EQ(seen, (std::set<std::string>{"100", "200"})) << r.err;
  EXPECT_NE(r.out.find("  250 files, "), std::string::npos);
}

TEST_F(BackupCommand, UnreadableFileWarnsAndTheRestGoesOn) {
  const fs::path src = dir_ / "src";
  put(src / "ok", "fine");
  put(src / "locked", "secret");
  ::chmod((src / "locked").c_str(), 0);
  // Root could read the file despite its mode of 0, so the command must run as another user for
  // the failure to happen.
  auto r = vesko_unprivileged({"backup", src.string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Failed to backup " + (fs::canonical(src) / "locked").string() +
                       ": IO error: Permission denied (os error 13)"),
            std::string::npos)
      << r.out;
  // Only "ok" with its 4 bytes is counted; the locked file is left out of the totals but still
  // makes the exit status 1.
  EXPECT_NE(r.out.find("  1 files, 4 bytes total\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Backup complete"), std::string::npos) << r.out;
  // The reason for each file goes to stdout, so stderr holds just the prompt, which ends without a
  // newline, and the closing count.
  EXPECT_EQ(r.err, "Password: Error: 1 files could not be backed up\n");
}

}  // namespace
}  // namespace vesko::cli::testing
