// Backups that must lose nothing in silence: the store is never backed up into itself or
// overwritten by a restore, files of one name in different folders keep their own entries, and
// whatever cannot be backed up is named, counted and makes the command fail.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "backup_fixture.hpp"
#include "vesko-core/store.hpp"

namespace fs = std::filesystem;

namespace vesko::cli::testing {
namespace {

using LostData = NodeHome;

// The home folder lies inside the tree that is backed up (as ~/.vesko does inside ~).
TEST_F(LostData, StoreInsideTheTreeIsLeftOutAndNeverRestoredOver) {
  put(dir_ / "docs/a.txt", "a");
  put(dir_ / "docs/b.txt", "b");
  auto r = backup(dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n  2 files, 2 bytes total\n"), std::string::npos) << r.out;

  // Restored in place (every entry at its own absolute path): the originals come back and the
  // live store is untouched.
  const std::string config_before = read_file(home_ / "config.json");
  put(dir_ / "docs/a.txt", "changed");
  r = restore("/");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_file(dir_ / "docs/a.txt"), "a");
  EXPECT_EQ(read_file(home_ / "config.json"), config_before);
  auto status = run_vesko({"status"}, env());
  EXPECT_NE(status.out.find("\u2502  Files:   2 "), std::string::npos) << status.out << status.err;

  // An entry that names a file of the home folder (a single file backed up by hand) is refused.
  ASSERT_EQ(backup(home_ / "config.json").exit_code, 0);
  r = restore("/");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("  \u2717 " + key_of(home_ / "config.json") +
                       " (refused: inside the store's home folder)\n"),
            std::string::npos)
      << r.out;

  // A target inside the home folder is refused as a whole, before anything is written.
  struct Target {
    fs::path path;
  };
  for (const Target& t : {Target{home_}, Target{home_ / "restored"}, Target{home_ / "data"}}) {
    r = restore(t.path);
    EXPECT_EQ(r.exit_code, 1) << t.path;
    EXPECT_EQ(r.err, "Password: Error: Cannot restore to " + t.path.string() +
                         ": it lies inside the store's home folder " +
                         fs::canonical(home_).string() + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(home_ / "restored"));
}

TEST_F(LostData, FilesOfOneNameInDifferentPlacesKeepTheirOwnEntries) {
  struct Source {
    fs::path path;  // what is backed up
    fs::path file;  // the file below it
    std::string content;
  };
  const std::vector<Source> sources = {
      {dir_ / "A", dir_ / "A/notes.txt", "from A"},
      {dir_ / "B", dir_ / "B/notes.txt", "from B"},
      {dir_ / "C/notes.txt", dir_ / "C/notes.txt", "single C"},
      {dir_ / "D/notes.txt", dir_ / "D/notes.txt", "single D"},
  };
  for (const auto& s : sources) {
    put(s.file, s.content);
    ASSERT_EQ(backup(s.path).exit_code, 0) << s.path;
  }
  const fs::path out = dir_ / "out";
  auto r = restore(out);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Restoring 4 files to: "), std::string::npos) << r.out;
  for (const auto& s : sources) EXPECT_EQ(read_file(restored_at(out, s.file)), s.content) << s.file;
}

// Creates <base>/<name>/<name>/... until the path is longer than the system allows, relative to
// open folders (the full path could not be used), with a file at its end. The walk gets there
// from folder to folder, but the file's path is too long to open it by: returns that path, as the
// backup shows it.
std::string too_long_chain(const fs::path& base) {
  const std::string name(200, 'n');
  std::string too_long = fs::canonical(base).string();
  for (int depth = 0; depth < 25; ++depth) too_long += "/" + name;
  too_long += "/lost";
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
  for (int depth = 0; depth < 25 && fd >= 0; ++depth) {
    ::mkdirat(fd, name.c_str(), 0755);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  if (fd >= 0) {
    const int f = ::openat(fd, "lost", O_WRONLY | O_CREAT, 0644);
    if (f >= 0) ::close(f);
    ::close(fd);
  }
  return too_long;
}

TEST_F(LostData, WhatCannotBeBackedUpIsNamedCountedAndFailsTheCommand) {
  struct Case {
    std::string name;
    // Plants the hostile entry below `src`; returns the path as the WARN line shows it.
    std::function<std::string(const fs::path& src)> plant;
    std::string reason;
    bool unprivileged;  // permissions only hold for another user than root
  };
  const std::vector<Case> cases = {
      {"name not UTF-8",
       [](const fs::path& src) {
         put(src / "bad\xff", "x");
         return (fs::canonical(src) / "bad\uFFFD").string();
       },
       "the name is not valid UTF-8", false},
      {"folder name not UTF-8",
       [](const fs::path& src) {
         put(src / "dir\xfe/one", "x");
         put(src / "dir\xfe/two", "x");
         return (fs::canonical(src) / "dir\uFFFD").string();
       },
       "the name is not valid UTF-8", false},
      {"folder that cannot be opened",
       [](const fs::path& src) {
         put(src / "closed/inner", "x");
         ::chmod((src / "closed").c_str(), 0);
         return (fs::canonical(src) / "closed").string();
       },
       "IO error: Permission denied (os error 13)", true},
      {"path longer than the system allows",
       [](const fs::path& src) { return too_long_chain(src); },
       "IO error: File name too long (os error 36)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = dir_ / ("src-" + std::to_string(&c - cases.data()));
    put(src / "good.txt", "good");
    const std::string named = c.plant(src);
    const auto r = c.unprivileged ? vesko_unprivileged({"backup", src.string()}) : backup(src);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(
        r.out.find(" WARN vesko::cli::backup: Failed to backup " + named + ": " + c.reason + "\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n  1 files, 4 bytes total\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Backup complete"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "Password: Error: 1 files could not be backed up\n");
    // Leave nothing that the temporary folder's removal could trip over.
    RunOptions rm;
    rm.program = "/bin/rm";
    rm.args = {"-rf", src.string()};
    run(rm);
  }
  // Nothing that could not be backed up reached the index.
  auto status = run_vesko({"status"}, env());
  EXPECT_NE(status.out.find("\u2502  Files:   4 "), std::string::npos) << status.out;
}

// An index folder that is gone, or there but emptied, over stored chunks: every command refuses,
// since an empty index would hide the chunks and the next backup would lose them for good.
TEST_F(LostData, MissingOrEmptiedIndexOverStoredChunksIsAnErrorAndCreatesNothing) {
  put(dir_ / "src/f", "content");
  ASSERT_EQ(backup(dir_ / "src").exit_code, 0);
  struct Loss {
    const char* name;
    const char* told;
    bool keep_folder;
  };
  struct Command {
    std::vector<std::string> args;
    bool asks_password;
  };
  const std::vector<Command> commands = {
      {{"status"}, false},
      {{"backup", (dir_ / "src").string()}, true},
      {{"restore", (dir_ / "out").string()}, true},
  };
  for (const Loss loss : {Loss{"folder removed", " is missing", false},
                          Loss{"folder emptied", " holds no database", true}}) {
    SCOPED_TRACE(loss.name);
    fs::remove_all(home_ / "index.db");
    if (loss.keep_folder) fs::create_directory(home_ / "index.db");
    const std::string report =
        "Error: Storage error: the file index " + (home_ / "index.db").string() + loss.told +
        " but " + (home_ / "data").string() + " holds chunk files; nothing was changed\n";
    for (const auto& c : commands) {
      SCOPED_TRACE(c.args.front());
      auto r = vesko(c.args);
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_EQ(r.err, (c.asks_password ? "Password: " : "") + report);
      EXPECT_EQ(fs::exists(home_ / "index.db"), loss.keep_folder);
      if (loss.keep_folder) {
        EXPECT_TRUE(fs::is_empty(home_ / "index.db"));
      }
      EXPECT_FALSE(fs::exists(dir_ / "out"));
    }
  }
  // Without chunks there is nothing to lose: status reads an empty store without making one, and
  // a backup starts afresh.
  fs::remove_all(home_ / "index.db");
  for (const auto& c : chunk_files()) fs::remove(c);
  auto r = vesko({"status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\u2502  Files:   0 "), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(home_ / "index.db"));
  EXPECT_EQ(backup(dir_ / "src").exit_code, 0);
  EXPECT_TRUE(fs::exists(home_ / "index.db" / "db"));
}

TEST_F(LostData, ChunkFileOfTheWrongLengthIsReplacedByTheNextBackup) {
  const fs::path file = dir_ / "src/f";
  write_random(file, 300000, 7);
  ASSERT_EQ(backup(file.parent_path()).exit_code, 0);
  ASSERT_EQ(chunk_files().size(), 1u);
  const fs::path chunk = *chunk_files().begin();
  const std::string stored = read_file(chunk);
  struct Case {
    std::string name;
    std::string damaged;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"cut short", stored.substr(0, stored.size() / 2)},
      {"one byte more", stored + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(chunk, c.damaged);
    auto r = backup(file.parent_path());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  1 chunks (1 new, 0 deduplicated)\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(chunk), stored);
    EXPECT_EQ(chunk_files().size(), 1u);  // no temporary file stays beside it
  }
  const fs::path out = dir_ / "out";
  auto r = restore(out);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_file(restored_at(out, file)), read_file(file));
}

}  // namespace
}  // namespace vesko::cli::testing
