/*
 * Tests the store's file index: what it keeps, who may open it at the same time, and what it
 * refuses to touch. Each test works on a home folder that does not exist at first, and opens it
 * through Store or, to see or plant raw records, through the dravo engine. An open writer keeps
 * others out, so a store is usually confined to a block that ends before the next open. Forked
 * children stand in for other commands and for processes that die without closing the store.
 * Snapshots of the folder before and after show that a refusal or a read changed nothing.
 */
#include "vesko-core/store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base-testing/subprocess.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace vesko::core {
namespace {

using base::testing::read_some;
using base::testing::read_to_end;
using base::testing::Redirect;
using base::testing::Subprocess;

// Every file below `dir` with its bytes and modification time.
std::map<std::string, std::pair<std::string, std::int64_t>> snapshot_of(const fs::path& dir) {
  // Two snapshots differ if a file was added, removed or rewritten, even with the same bytes,
  // since the time is compared too. Subfolders are included with empty bytes; `dir` itself is not.
  std::map<std::string, std::pair<std::string, std::int64_t>> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string bytes;
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    out[e.path().string()] = {bytes, e.last_write_time().time_since_epoch().count()};
  }
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  // The engine's value under `key`, read straight from the database (no store open meanwhile).
  std::optional<std::string> raw(std::string_view key) {
    dravo::Config config;
    config.path(home_ / "index.db");
    auto db = config.open();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_TRUE(db.has_value());
    auto v = db->get(key);
    EXPECT_TRUE(v.has_value());
    // The outer level is a failed read, the inner one an absent key. Both give nullopt, but the
    // failed read has already been recorded above.
    if (!v || !*v) return std::nullopt;
    return (**v).to_string();
  }
  void put_raw(std::string_view key, std::string_view value) {
    dravo::Config config;
    config.path(home_ / "index.db");
    auto db = config.open();
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->insert(key, dravo::IVec(value)).has_value());
    ASSERT_TRUE(db->flush().has_value());
  }

  // Opens for writing. The index stays held for as long as the caller keeps the returned store, so
  // its scope decides when the next open can succeed.
  Store open() {
    auto s = Store::open_at(home_);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    return std::move(*s);
  }
  // Equal arguments give equal entries, so a test can compare a listed entry with a newly built
  // one. The size also marks the single chunk: size 2 gives a hash of 0x02 bytes and a chunk size
  // of 30.
  static FileEntry entry(std::string path, std::uint64_t size = 1) {
    FileEntry e{std::move(path), 1000, size, {}};
    ChunkRef c;
    c.hash.fill(static_cast<std::uint8_t>(size));
    c.size = static_cast<std::uint32_t>(size + 28);
    e.chunks.push_back(c);
    return e;
  }

  // Must be declared before home_, whose initializer uses it.
  base::TempDir base_ = testing::make_temp_dir("store_test.");
  fs::path home_ = base_ / "home";  // not created: open must make it
  DurabilityBarrier chunks_;        // the chunks the entries name are never written here
};

TEST_F(StoreTest, OpenCreatesTheFolders) {
  { Store s = open(); }
  EXPECT_TRUE(fs::is_directory(home_ / "data"));
  EXPECT_TRUE(fs::is_directory(home_ / "index.db"));
}

TEST_F(StoreTest, PutThenListGivesEntriesBackInKeyOrder) {
  {
    // The block closes this store before raw() opens the same database.
    Store s = open();
    for (const char* p : {"b", "a/x", "a"}) ASSERT_TRUE(s.put_file(entry(p), chunks_).has_value());
    auto hinted = entry("h");
    hinted.chunks[0].hints = {"kept"};
    ASSERT_TRUE(s.put_file(hinted, chunks_).has_value());
    ASSERT_TRUE(s.put_file(FileEntry{"empty", 0, 0, {}}, chunks_).has_value());
  }
  // A record's key is "file:" followed by the path, and its value is the encoded entry.
  EXPECT_EQ(raw("file:a"), encode_file_entry(entry("a")));
  // A fresh open sees what the flushes made durable.
  Store s = open();
  auto list = s.list_files();
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> paths;
  for (const auto& e : *list) paths.push_back(e.path);
  // Sorted by key, not by order of writing: a path comes before longer ones that start with it.
  // The indexes used below rely on this order: 0 is "a", 3 is "empty", 4 is "h".
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/x", "b", "empty", "h"}));
  EXPECT_EQ((*list)[0], entry("a"));
  EXPECT_TRUE((*list)[3].chunks.empty());
  EXPECT_EQ((*list)[4].chunks[0].hints, std::vector<std::string>{"kept"});
}

TEST_F(StoreTest, SamePathKeepsOnlyTheLastRecord) {
  Store s = open();
  ASSERT_TRUE(s.put_file(entry("p", 1), chunks_).has_value());
  ASSERT_TRUE(s.put_file(entry("p", 2), chunks_).has_value());
  // Writing an identical record again must not add a second one either.
  ASSERT_TRUE(s.put_file(entry("p", 2), chunks_).has_value());
  auto list = s.list_files();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].size, 2u);
}

TEST_F(StoreTest, UndecodableValueIsPassedOverNamedAndRefusesWriters) {
  { ASSERT_TRUE(open().put_file(entry("a"), chunks_).has_value()); }
  // One value that cannot be decoded, one valid entry after it, and one key without the "file:"
  // prefix. The last is neither listed nor counted as damage, so the message speaks of 1 entry.
  put_raw("file:b", "not json");
  put_raw("file:c", R"({"path":"c","modified":1,"size":1,"chunks":[]})");
  put_raw("other", "ignored");
  const std::string told = "Serialization error: the file index " + (home_ / "index.db").string() +
                           " is damaged: 1 entry could not be read; nothing in it was changed";
  {
    auto reader = Store::open_read_only_at(home_);
    ASSERT_TRUE(reader.has_value()) << reader.error().display();
    // With this argument the listing succeeds, returns the readable entries and collects the
    // others here.
    IndexDamage damage;
    auto listed = reader->list_files(damage);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].path, "a");
    EXPECT_EQ((*listed)[1].path, "c");
    ASSERT_EQ(damage.entries.size(), 1u);
    EXPECT_EQ(damage.entries[0].path, "b");
    EXPECT_TRUE(damage.pages.empty());
    EXPECT_EQ(damage.error().display(), told);
    EXPECT_EQ(damage.error().causes().size(), 1u);
    // The all-or-nothing listing fails with the same text.
    auto whole = reader->list_files();
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().display(), told);
  }
  // A writer refuses before it writes.
  const auto before = snapshot_of(home_);
  // The reader's block has ended, so this refusal comes from the damage and not from the lock.
  auto writer = Store::open_at(home_);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().display(), told);
  EXPECT_EQ(snapshot_of(home_), before);
}

// Reading takes a shared lock: readers open side by side, a writer and a reader exclude each
// other, and the refusal says who is in the way once, in words.
TEST_F(StoreTest, ReadersShareTheIndexAndWritersHaveItAlone) {
  { Store s = open(); }
  const std::string in_use = "Another vesko command is using the store at " + home_.string();
  {
    Store writer = open();
    auto reader = Store::open_read_only_at(home_);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().display(), in_use);
    EXPECT_TRUE(reader.error().causes().empty());
  }
  {
    auto a = Store::open_read_only_at(home_);
    auto b = Store::open_read_only_at(home_);
    ASSERT_TRUE(a.has_value()) << a.error().display();
    ASSERT_TRUE(b.has_value()) << b.error().display();
    // Both readers are still open here, which is what keeps the writer out.
    auto writer = Store::open_at(home_);
    ASSERT_FALSE(writer.has_value());
    EXPECT_EQ(writer.error().display(), in_use);
    // A store opened read-only refuses to write.
    EXPECT_FALSE(a->put_file(entry("x"), chunks_).has_value());
  }
  // Once both readers are gone the index can be opened for writing again.
  EXPECT_TRUE(open().put_file(entry("x"), chunks_).has_value());
}

TEST_F(StoreTest, ReadOnlyOpenWritesNothing) {
  // A home without a database reads as empty and stays without one.
  fs::create_directories(home_);
  {
    auto s = Store::open_read_only_at(home_);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    auto listed = s->list_files();
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
    // The lookup itself succeeds and finds no entry; a missing database is not an error for a
    // reader.
    EXPECT_FALSE(s->get_file("a").value().has_value());
  }
  EXPECT_TRUE(fs::is_empty(home_));
  {
    Store s = open();
    for (int i = 0; i < 300; ++i)
      ASSERT_TRUE(s.put_file(entry("f" + std::to_string(i)), chunks_).has_value());
  }
  // Left as a kill leaves it: entries durable, no snapshot of them, recovery to do.
  auto child = Subprocess::fork([&]() -> int {
    // Runs in the child, where a failed assertion would not reach the parent's test result.
    // Failures travel as exit codes instead: 2 for the open, 3 for a put.
    auto s = Store::open_at(home_);
    for (int i = 0; s && i < 50; ++i) {
      if (!s->put_file(entry("g" + std::to_string(i)), chunks_)) ::_exit(3);
    }
    ::_exit(s ? 0 : 2);  // no teardown
  });
  const auto status = child.wait_or_kill(std::chrono::seconds(60));
  ASSERT_TRUE(status.succeeded()) << status.raw();
  // Taken after the child has ended and before the read-only open, so any recovery written to disk
  // would show as a difference.
  const auto before = snapshot_of(home_);
  {
    auto s = Store::open_read_only_at(home_);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    auto listed = s->list_files();
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    // The 300 entries from the closed store and the 50 from the child.
    EXPECT_EQ(listed->size(), 350u);
  }
  EXPECT_EQ(snapshot_of(home_), before);
}

TEST_F(StoreTest, IndexFolderWithoutDatabaseOverChunksIsRefused) {
  {
    Store s = open();
    ASSERT_TRUE(s.put_file(entry("a"), chunks_).has_value());
  }
  // Empties the index folder but keeps the folder itself, which is the state under test.
  for (const auto& e : fs::directory_iterator(home_ / "index.db")) fs::remove_all(e.path());
  const std::string told = "Storage error: the file index " + (home_ / "index.db").string() +
                           " holds no database but " + (home_ / "data").string() +
                           " holds chunk files; nothing was changed";
  // The content is not a real chunk: a file in this place is enough for the refusal.
  fs::create_directories(home_ / "data" / "ab");
  std::ofstream(home_ / "data" / "ab" / std::string(64, 'a')) << "blob";
  struct Case {
    const char* name;
    bool empty_db_file;
  };
  // The order matters: the second case creates the db file that must be absent in the first.
  for (const Case c : {Case{"no db file", false}, Case{"empty db file", true}}) {
    SCOPED_TRACE(c.name);
    if (c.empty_db_file) std::ofstream(home_ / "index.db" / "db").flush();
    const auto before = snapshot_of(home_);
    // One snapshot spans both ways of opening, and both must give the same message.
    for (bool read_only : {true, false}) {
      auto s = read_only ? Store::open_read_only_at(home_) : Store::open_at(home_);
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().display(), told);
    }
    EXPECT_EQ(snapshot_of(home_), before);
  }
}

TEST_F(StoreTest, SecondOpenFailsWhileTheFirstHoldsTheIndex) {
  // The lock is per open file, so even this process cannot open it twice; a child shows the
  // cross-process case and the exact text. It is forked before the store starts its threads (a
  // child of a threaded process may find a lock held forever) and opens once told to.
  auto child = Subprocess::fork(
      {Redirect::to_child(STDIN_FILENO), Redirect::from_child(STDOUT_FILENO)}, [&]() -> int {
        char go = 0;
        // Blocks until the parent sends its byte, which it does only after its own open has
        // returned. The child therefore always meets a held index. If the parent goes away, the
        // read returns 0 and the child leaves.
        if (::read(STDIN_FILENO, &go, 1) != 1) ::_exit(1);
        auto other = Store::open_at(home_);
        const std::string text = other ? "opened" : other.error().display();
        (void)!::write(STDOUT_FILENO, text.data(), text.size());
        ::_exit(0);
      });
  Store s = open();
  ASSERT_EQ(::write(child.fd(STDIN_FILENO), "g", 1), 1);
  std::string text;
  // Bounded: a child that never answers is killed rather than waited for.
  if (!read_to_end(child.fd(STDOUT_FILENO), text, std::chrono::seconds(30))) {
    // Records the failure and carries on, so that the child is still killed and reaped; an ASSERT
    // would return from the test first.
    ADD_FAILURE() << "the child did not answer in time";
    child.kill_and_reap();
  }
  child.wait_or_kill(std::chrono::seconds(30));
  EXPECT_EQ(text, "Another vesko command is using the store at " + home_.string());
}

TEST_F(StoreTest, ManyThreadsPutAtOnce) {
  {
    Store s = open();
    std::vector<std::thread> threads;
    // Eight threads write 50 entries each under their own prefix, so no path is written twice and
    // exactly 400 must be listed.
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&s, t, this] {
        for (int i = 0; i < 50; ++i) {
          // Copies share the one open index, since a second open would be refused. Each copy is
          // dropped at the end of its pass, which must leave the index open for the others.
          Store copy = s;
          const FileEntry e = entry("t" + std::to_string(t) + "/" + std::to_string(i));
          EXPECT_TRUE(copy.put_file(e, chunks_).has_value());
        }
      });
    }
    // The threads hold a reference to `s`, so they have to end before its block does.
    for (auto& th : threads) th.join();
  }
  auto list = open().list_files();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 400u);
}

TEST_F(StoreTest, EveryAcknowledgedEntrySurvivesSigkill) {
  std::mt19937 rng(7);
  // Kept across all rounds, so each reopening also checks the entries from earlier kills.
  std::set<std::string> acknowledged;
  for (int round = 0; round < 8; ++round) {
    auto child = Subprocess::fork({Redirect::from_child(STDOUT_FILENO)}, [&]() -> int {
      // The parent's store from the previous round was closed at the end of the loop body, so the
      // child can take the index.
      auto s = Store::open_at(home_);
      if (!s) ::_exit(2);
      for (int i = 0; i < 100000; ++i) {
        const std::string path = "r" + std::to_string(round) + "/" + std::to_string(i);
        // Sizes run from 1 to 200 and start over: i = 199 gives 200, i = 200 gives 1.
        if (!s->put_file(entry(path, static_cast<std::uint64_t>(i % 200) + 1), chunks_)) ::_exit(3);
        // The path is reported only after put_file has succeeded. A kill between the two leaves an
        // entry that was stored but never reported, which the check below allows.
        const std::string line = path + "\n";
        if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) ::_exit(4);
      }
      ::_exit(0);
    });
    // Kill only once the child is writing (slow starts under sanitizers), then at a random moment.
    std::string text;
    read_some(child.fd(STDOUT_FILENO), text, std::chrono::seconds(20));
    // Waits 0 to 59 ms, so the kill lands at different points of the child's writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
    child.kill_and_reap();
    // Lines written before the kill may still be in the pipe; they were acknowledged too, so they
    // are added to the text already read.
    read_to_end(child.fd(STDOUT_FILENO), text, std::chrono::seconds(10));
    // Counts only lines that end in a newline. From "r0/0\nr0/1\nr0/" it takes r0/0 and r0/1 and
    // drops the cut-off rest, which names no acknowledged path.
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      acknowledged.insert(text.substr(at, nl - at));

    auto s = Store::open_at(home_);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    auto list = s->list_files();
    ASSERT_TRUE(list.has_value()) << list.error().display();
    std::set<std::string> present;
    for (const auto& e : *list) present.insert(e.path);
    // Only looks for losses: the index may hold more than was acknowledged.
    for (const auto& p : acknowledged)
      ASSERT_TRUE(present.count(p)) << "lost " << p << " in round " << round;
  }
  // Without a single acknowledged entry the loop above would have checked nothing and passed.
  EXPECT_GT(acknowledged.size(), 0u);
}

}  // namespace
}  // namespace vesko::core
