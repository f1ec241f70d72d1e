// `vesko restore` from outside: round trips, failure lines, and entries that try to leave the
// target folder.
#include <unistd.h>

#include <chrono>

#include "backup_fixture.hpp"
#include "vesko-core/store.hpp"

namespace fs = std::filesystem;

namespace vesko::cli::testing {
namespace {

using RestoreCommand = NodeHome;

// Restores seven files over a target that already has content, then lets diff compare the trees.
// Names and bytes must match, while a file the index does not know stays as it was.
TEST_F(RestoreCommand, MixedTreeComesBackByteIdentical) {
  const fs::path src = dir_ / "src";
  // The sizes lie just past and exactly on a multiple of 1048576 bytes, so a file's end is tested
  // with and without a short last piece.
  write_random(src / "random/r1", 2 * 1048576 + 5, 1);
  write_random(src / "random/exact", 1048576, 2);
  write_text(src / "text/book.txt", 3 * 1048576 + 100, 3);
  put(src / "text/dup.txt", read_file(src / "text/book.txt"));
  put(src / "empty", "");
  put(src / "a/b/c/d/deep", "deep");
  put(src / "name with spaces \xC3\xA9", "u");
  ASSERT_EQ(backup(src).exit_code, 0);

  const fs::path out = dir_ / "out";
  const fs::path back = restored_at(out, src);
  put(out / "unrelated", "stays");
  // The new content has 4 bytes and this one 32, so a write that kept the old content would leave
  // a 28-byte tail for diff to find.
  put(back / "a/b/c/d/deep", "old content, longer than the new");
  auto r = restore(out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Restoring 7 files to: " + out.string() + "\n\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  \u2713 " + key_of(src) + "/a/b/c/d/deep\n"), std::string::npos);
  // The large files are 2, 1, 3 and 3 MiB and the remaining bytes add up to 210: 9437394 / 1048576
  // is shown as 9.0.
  EXPECT_NE(r.out.find("\n\u2713 Restored 7 files (9.0 MB)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Failed"), std::string::npos);
  EXPECT_EQ(read_file(out / "unrelated"), "stays");
  fs::remove(out / "unrelated");

  // diff -r exits with 0 only when names and contents agree, so a surplus file in the restored
  // tree fails the test as well.
  RunOptions diff;
  diff.program = "/usr/bin/diff";
  diff.args = {"-r", src.string(), back.string()};
  auto d = run(diff);
  EXPECT_EQ(d.exit_code, 0) << d.out << d.err;

  // --from changes nothing.
  const fs::path again = dir_ / "again";
  auto from = vesko({"restore", again.string(), "--from", "elsewhere"});
  EXPECT_EQ(from.exit_code, 0);
  diff.args = {"-r", src.string(), restored_at(again, src).string()};
  EXPECT_EQ(run(diff).exit_code, 0);
}

// An empty index counts as success, and the target folder must not be created for nothing.
TEST_F(RestoreCommand, EmptyIndexCreatesNothing) {
  const fs::path out = dir_ / "never";
  auto r = restore(out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "No files backed up yet.\n");
  EXPECT_FALSE(fs::exists(out));
}

// One of two entries loses its data. Restore must carry on with the other, report both and still
// end with exit code 1.
TEST_F(RestoreCommand, MissingChunkFailsOnlyItsEntry) {
  const fs::path src = dir_ / "src";
  write_random(src / "victim", 1000, 1);
  // Alone first, so its one chunk file is the only one.
  ASSERT_EQ(backup(src / "victim").exit_code, 0);
  ASSERT_EQ(chunk_files().size(), 1u);
  const fs::path chunk = *chunk_files().begin();
  const std::string name = chunk.filename().string();
  put(src / "fine", "ok");
  ASSERT_EQ(backup(src).exit_code, 0);
  // Removed after both backups, so neither can write the chunk again.
  fs::remove(chunk);
  ASSERT_EQ(name.size(), 64u);
  auto r = restore(dir_ / "out");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("  \u2717 " + key_of(src) + "/victim (Chunk not found: " + name + ")\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  \u2713 " + key_of(src) + "/fine\n"), std::string::npos);
  // Two entries in all: backing up victim alone and then with its folder left it a single entry
  // under one key.
  EXPECT_NE(r.out.find("\n\u2713 Restored 1 files (2 bytes)\n\u2717 Failed: 1 files\n"),
            std::string::npos)
      << r.out;
  // The prompt ends without a line break, so the summary error follows it on the same line.
  EXPECT_EQ(r.err, "Password: Error: 1 files could not be restored\n");
  EXPECT_FALSE(fs::exists(restored_at(dir_ / "out", src) / "victim"));
}

// The entries go directly into the store, so their paths can be chosen freely. Ten are planted:
// seven bad paths, one below a folder link, one on a file link and one plain. The last two must be
// restored, the other eight refused.
TEST_F(RestoreCommand, CraftedEntriesCannotLeaveTheTarget) {
  using namespace std::string_literals;
  const fs::path out = dir_ / "out";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(out);
  fs::create_directories(outside);
  put(outside / "victim", "keep");
  fs::create_directory_symlink(outside, out / "linked");
  fs::create_symlink(outside / "victim", out / "file-link");
  // The s suffix keeps the zero byte, so that path has three characters; a plain literal would end
  // after the a.
  const std::vector<std::string> refused = {"../x", "/etc/x-vesko-test", "a//b", "a/./b", "a\0b"s,
                                            "",     "a/../../x"};
  {
    // The inner scope closes the store before restore runs, because a writer holds it alone.
    auto store = core::Store::open_at(home_);
    ASSERT_TRUE(store.has_value());
    core::DurabilityBarrier none;
    // An entry without chunks cannot fail for missing data, so a refusal here comes from its path.
    for (const auto& p : refused)
      ASSERT_TRUE(store->put_file(core::FileEntry{p, 0, 0, {}}, none).has_value());
    // Written through the link folder, it would land outside.
    ASSERT_TRUE(store->put_file(core::FileEntry{"linked/x", 0, 0, {}}, none).has_value());
    ASSERT_TRUE(store->put_file(core::FileEntry{"file-link", 0, 0, {}}, none).has_value());
    ASSERT_TRUE(store->put_file(core::FileEntry{"plain", 0, 0, {}}, none).has_value());
  }
  auto r = restore(out);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find("\u2713 Restored 2 files (0 bytes)\n\u2717 Failed: 8 files\n"),
            std::string::npos)
      << r.out;
  // The zero byte is printed as U+FFFD.
  for (const auto& p : {"../x"s, "/etc/x-vesko-test"s, "a//b"s, "a/./b"s, "a\uFFFDb"s, "linked/x"s})
    EXPECT_NE(r.out.find("  \u2717 " + p + " ("), std::string::npos) << p << "\n" << r.out;
  // Joining an absolute path to a folder with the / operator of std::filesystem drops the folder,
  // so a plain join would land in /etc.
  EXPECT_FALSE(fs::exists("/etc/x-vesko-test"));
  // Both ../x and a/../../x would end up here.
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists(outside / "x"));
  EXPECT_EQ(read_file(outside / "victim"), "keep");
  // The link itself gives way to a regular file, and what it pointed to keeps its content.
  EXPECT_FALSE(fs::is_symlink(out / "file-link"));
  EXPECT_TRUE(fs::exists(out / "plain"));
  // Nothing but the two restored files and the planted folder link stands in the target.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
  // The refused a//b and a/./b must not leave a folder named a behind.
  EXPECT_EQ(names, (std::set<std::string>{"file-link", "linked", "plain"}));
}

// A folder replaced by a file of the same name between backups, and a file replaced by a
// folder: the index holds both sides, and the newer one is restored with everything else.
TEST_F(RestoreCommand, AFileAndAFolderOfOneNameKeepTheNewerSide) {
  const fs::path src = dir_ / "src";
  const auto at = [](const fs::path& p, int age_seconds) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  };
  put(src / "became-file/x", "old x");
  put(src / "became-file/y/z", "old z");
  put(src / "became-folder", "old file");
  put(src / "plain", "plain");
  // Backdated by 1000 seconds, so the files written after the first backup are clearly the newer
  // side.
  for (const char* p : {"became-file/x", "became-file/y/z", "became-folder", "plain"})
    at(src / p, 1000);
  ASSERT_EQ(backup(src).exit_code, 0);
  fs::remove_all(src / "became-file");
  fs::remove(src / "became-folder");
  put(src / "became-file", "new file");
  put(src / "became-folder/inner", "new inner");
  ASSERT_EQ(backup(src).exit_code, 0);

  const fs::path out = dir_ / "out";
  const fs::path back = restored_at(out, src);
  auto r = restore(out);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string k = key_of(src);
  for (const char* p : {"/became-file", "/became-folder/inner", "/plain"})
    EXPECT_NE(r.out.find("  \u2713 " + k + p + "\n"), std::string::npos) << p << "\n" << r.out;
  // y/z lies two levels below the file, so the conflict has to be found through a higher ancestor
  // too, not just the direct parent.
  for (const char* p : {"/became-file/x", "/became-file/y/z"})
    EXPECT_NE(r.out.find("  \u2717 " + k + p + " (conflict: \"" + k +
                         "/became-file\" is a newer file)\n"),
              std::string::npos)
        << p << "\n"
        << r.out;
  // The opposite direction: the old file gives way because a newer entry needs its name as a
  // folder.
  EXPECT_NE(r.out.find("  \u2717 " + k +
                       "/became-folder (conflict: newer files below this path make it a folder)\n"),
            std::string::npos)
      << r.out;
  // Of six entries the three older ones lose. The others have 8 bytes (new file), 9 (new inner)
  // and 5 (plain), together 22.
  EXPECT_NE(r.out.find("\n\u2713 Restored 3 files (22 bytes)\n\u2717 Failed: 3 files\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(back / "became-file"), "new file");
  EXPECT_EQ(read_file(back / "became-folder/inner"), "new inner");
  EXPECT_EQ(read_file(back / "plain"), "plain");
}

// Here the obstacle is a file on disk that no entry mentions, so there is no conflict between
// entries to report. The entry fails with an IO error and the file in the way is kept.
TEST_F(RestoreCommand, ParentThatIsAFileFailsWithAnIoLine) {
  const fs::path src = dir_ / "src";
  put(src / "dir/inner", "x");
  ASSERT_EQ(backup(src).exit_code, 0);
  const fs::path out = dir_ / "out";
  put(restored_at(out, src) / "dir", "a file where the folder goes");
  auto r = restore(out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("  \u2717 " + key_of(src) + "/dir/inner (IO error: "), std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(restored_at(out, src) / "dir"), "a file where the folder goes");
}

// Entries a peer brought in through sync (marked so by the store) are not this node's: restore
// counts them and writes only its own files, whatever paths the peer chose.
TEST_F(RestoreCommand, EntriesFromOtherNodesAreKeptNotWritten) {
  const fs::path src = dir_ / "src";
  write_random(src / "big.bin", 1048576 + 7, 4);
  put(src / "small.txt", "small");
  put(src / "empty", "");
  ASSERT_EQ(backup(src).exit_code, 0);
  const fs::path out = dir_ / "out";
  const fs::path back = restored_at(out, src);
  put(back / "unlisted.txt", "stays");
  {
    auto store = core::Store::open_at(home_);
    ASSERT_TRUE(store.has_value());
    auto own = store->list_files();
    ASSERT_TRUE(own.has_value());
    ASSERT_EQ(own->size(), 3u);
    std::vector<core::FileEntry> planted = {
        {key_of(src), 0, 0, {}},                    // a file where the own files' folder is
        {key_of(src) + "/small.txt/x", 0, 0, {}},   // below an own file
        {key_of(src) + "/unlisted.txt", 0, 0, {}},  // over a file that stands in the target
    };
    for (auto e : *own) {  // the node's own chunks under paths the peer chose
      // The empty file has no chunks and is skipped. The other two give two entries each, which
      // with the three above makes the seven counted below.
      if (e.chunks.empty()) continue;
      // Keeps only the last part of the key, so big.bin becomes stolen/big.bin.
      e.path = "stolen/" + e.path.substr(e.path.rfind('/') + 1);
      planted.push_back(e);
      // The first variant is already stored as a copy, so clearing the hints and changing the name
      // affects only the second.
      for (auto& c : e.chunks) c.hints.clear();
      e.path += ".unsigned";
      planted.push_back(e);
    }
    core::DurabilityBarrier none;
    ASSERT_TRUE(store->put_peer_files(planted, none).has_value());
  }
  auto r = restore(out);
  // Entries of other nodes are not failures, so the exit code stays 0.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Restoring 3 files to: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n\u2713 Restored 3 files (1.0 MB)\nKept for other nodes: 7 files\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\u2717"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(back / "small.txt"), "small");
  EXPECT_EQ(read_file(back / "big.bin"), read_file(src / "big.bin"));
  EXPECT_EQ(read_file(back / "unlisted.txt"), "stays");
  EXPECT_EQ(read_file(back / "empty"), "");
  EXPECT_FALSE(fs::exists(out / "stolen"));
}

}  // namespace
}  // namespace vesko::cli::testing
