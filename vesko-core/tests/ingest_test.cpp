// Backing up single files straight into a store, in process.
#include "vesko-core/ingest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "chunk_files.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace vesko::core {
namespace {

// The stream is a temporary that closes at the end of its statement, so the bytes have reached the
// file before a backup opens it. An existing file is replaced.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Gives each test a store of its own under "home" in a fresh temporary folder, next to the files
// to back up. The helpers read results back through the store and the chunk folder, so tests can
// check the counts a backup reports against what was really written.
class BackupFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::uint8_t> k(32);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    key_ = core::MasterKey(k);
    auto s = core::Store::open_at(dir_ / "home");
    ASSERT_TRUE(s.has_value());
    // The store sits in an optional because it can only be opened once SetUp has a folder and may
    // fail. A failed assertion in SetUp keeps the test body from running, so tests use it without
    // a check.
    store_.emplace(std::move(*s));
  }

  fs::path file(const std::string& name, const std::string& content) {
    write_file(dir_ / name, content);
    return dir_ / name;
  }
  std::vector<core::FileEntry> entries() {
    auto l = store_->list_files();
    EXPECT_TRUE(l.has_value());
    return l ? *l : std::vector<core::FileEntry>{};
  }
  // A count that fails reads as 0, which lets a test take the difference between two counts
  // without handling errors.
  std::size_t chunk_count() {
    auto n = core::count_chunks(dir_ / "home" / "data");
    return n ? static_cast<std::size_t>(*n) : 0;
  }
  // The content as the store gives it back, chunk by chunk.
  std::string stored_content(const core::FileEntry& e) {
    std::string out;
    for (const auto& c : e.chunks) {
      auto plain = core::load_chunk(*store_, c.hash, key_);
      EXPECT_TRUE(plain.has_value());
      // A chunk that cannot be loaded is left out, so the comparison of contents fails as well.
      if (plain) out.append(plain->begin(), plain->end());
    }
    return out;
  }

  // Declared first, so it goes last: after the store that writes in it.
  base::TempDir dir_ = testing::make_temp_dir();
  core::MasterKey key_;
  std::optional<core::Store> store_;
};

TEST_F(BackupFile, CountsChunksAndNewChunks) {
  // The counts separate references from stored chunks: 2097152 zero bytes make two chunks with the
  // same content, so `chunks` is 2 while `new_chunks` and `distinct` are 1.
  const struct {
    const char* name;
    std::string content;
    BackupFileStats want;
    std::size_t distinct;
  } cases[] = {
      {"empty", "", {0, 0, 0}, 0},
      {"one more byte", std::string(1048576, 'a') + "b", {1048577, 2, 2}, 2},
      {"two zero chunks", std::string(2097152, '\0'), {2097152, 2, 1}, 1},
  };
  for (const auto& c : cases) {
    // The cases share one store and earlier chunks stay in it, so the difference is compared and
    // not the total. No two cases may have a chunk in common, or the later one would find it
    // already stored.
    const std::size_t before = chunk_count();
    auto got = backup_file(*store_, key_, file(c.name, c.content), c.name);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    EXPECT_EQ(got->bytes, c.want.bytes) << c.name;
    EXPECT_EQ(got->chunks, c.want.chunks) << c.name;
    EXPECT_EQ(got->new_chunks, c.want.new_chunks) << c.name;
    EXPECT_EQ(chunk_count() - before, c.distinct) << c.name;
    // Unchanged, a second time: nothing new, one record.
    auto again = backup_file(*store_, key_, dir_ / c.name, c.name);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->new_chunks, 0u) << c.name;
    EXPECT_EQ(again->chunks, c.want.chunks) << c.name;
  }
  const auto list = entries();
  // Six backups under three names leave three records, since a second backup replaces the first.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].chunks.empty());  // "empty" sorts first
  EXPECT_EQ(list[0].size, 0u);
  EXPECT_EQ(list[2].chunks.size(), 2u);  // "two zero chunks"
  EXPECT_EQ(list[2].chunks[0].hash, list[2].chunks[1].hash);
  // The repeated chunk is not stored again, yet its reference must still carry the encoded size of
  // the stored one.
  EXPECT_EQ(list[2].chunks[0].size, list[2].chunks[1].size);
}

TEST_F(BackupFile, LargeFileSpanningManyWindowsKeepsChunkOrder) {
  std::string content(9 * 1048576 + 3, '\0');
  std::uint32_t x = 1;
  // Pseudo-random content makes the ten chunks differ (nine full ones and one of 3 bytes), so a
  // chunk recorded in the wrong place changes the content read back.
  for (auto& ch : content) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  auto got = backup_file(*store_, key_, file("big", content), "big");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->chunks, 10u);
  EXPECT_EQ(got->new_chunks, 10u);
  const auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].size, content.size());
  // Compared inside EXPECT_TRUE so that a failure doesn't print two strings of 9 MiB.
  EXPECT_TRUE(stored_content(list[0]) == content);
}

// Each chunk of a file is the next CHUNK_SIZE bytes: every one full but the last, none when empty.
TEST_F(BackupFile, CutsAtMultiplesOfTheChunkSize) {
  struct Case {
    std::size_t content;
    // Plain sizes in file order, before compression and encryption.
    std::vector<std::size_t> pieces;
  };
  // The sizes lie on and beside chunk borders. An exact multiple must not leave an empty chunk at
  // the end: 3 * CHUNK_SIZE gives three pieces, not four.
  const std::vector<Case> cases = {
      {0, {}},
      {1, {1}},
      {CHUNK_SIZE - 1, {CHUNK_SIZE - 1}},
      {CHUNK_SIZE, {CHUNK_SIZE}},
      {CHUNK_SIZE + 1, {CHUNK_SIZE, 1}},
      {3 * CHUNK_SIZE, {CHUNK_SIZE, CHUNK_SIZE, CHUNK_SIZE}},
      {2 * CHUNK_SIZE + 500, {CHUNK_SIZE, CHUNK_SIZE, 500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("content " + std::to_string(c.content));
    std::string content(c.content, '\0');
    // The low byte of i * 31 repeats after 256 bytes, which divides the chunk size, so full chunks
    // would come out equal without the chunk number mixed in. Equal chunks would hide a cut that
    // read the wrong one.
    for (std::size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>((i * 31) ^ (i / CHUNK_SIZE));  // each chunk its own
    const std::string name = "cut" + std::to_string(c.content);
    ASSERT_TRUE(backup_file(*store_, key_, file(name, content), name).has_value());
    auto stored = store_->get_file(name);
    // The outer value says that the lookup worked, the inner one that a record was found; both are
    // needed before the double dereference below.
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    const FileEntry& entry = **stored;
    ASSERT_EQ(entry.chunks.size(), c.pieces.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < entry.chunks.size(); ++i) {
      auto plain = load_chunk(*store_, entry.chunks[i].hash, key_);
      ASSERT_TRUE(plain.has_value()) << "piece " << i;
      EXPECT_EQ(plain->size(), c.pieces[i]) << "piece " << i;
      // The stored bytes are unsigned while char may be signed, so a byte such as 0xC8 would
      // compare unequal without the cast.
      EXPECT_TRUE(
          std::equal(plain->begin(), plain->end(), content.begin() + offset,
                     content.begin() + offset + c.pieces[i],
                     [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
          << "piece " << i;
      offset += c.pieces[i];
    }
  }
}

TEST_F(BackupFile, ModifiedTimeAndRecordedPathText) {
  const fs::path old = file("old", "x");
  // A year before the epoch gives a negative time, which the unsigned field cannot hold; it is
  // recorded as 0.
  const timespec times[2] = {{-86400 * 365, 0}, {-86400 * 365, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  ASSERT_TRUE(backup_file(*store_, key_, old, "old").has_value());
  const fs::path now = file("now", "y");
  // The fraction is as close to the next second as it can be, so rounding instead of cutting off
  // would record 1700000001.
  const timespec later[2] = {{1700000000, 999999999}, {1700000000, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, now.c_str(), later, 0), 0);
  // The literal is split because a hex escape takes in all hex digits that follow, and "b" is one.
  ASSERT_TRUE(backup_file(*store_, key_, now,
                          "a\xFF"
                          "b")
                  .has_value());
  ASSERT_TRUE(backup_file(*store_, key_, now,
                          "a\xFE"
                          "b")
                  .has_value());  // same key after U+FFFD
  const auto list = entries();
  // Both invalid bytes turn into the same replacement character, so the second backup overwrites
  // the first record and two remain out of three.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(list[0].modified, 1700000000u);
  EXPECT_EQ(list[1].path, "old");
  EXPECT_EQ(list[1].modified, 0u);
}

TEST_F(BackupFile, FailuresStoreNoEntry) {
  auto missing = backup_file(*store_, key_, dir_ / "absent", "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "IO error: No such file or directory (os error 2)");
  // Only the prefix is checked, because the wording depends on which system call refuses the
  // folder.
  auto folder = backup_file(*store_, key_, dir_.path(), "dir");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().display().rfind("IO error: ", 0), 0u);

  // Every possible chunk subfolder is taken by a file, so no chunk file can be written.
  for (int b = 0; b < 256; ++b) {
    // Two hex digits and the terminating zero.
    char name[3];
    std::snprintf(name, sizeof name, "%02x", b);
    write_file(dir_ / "home" / "data" / name, "");
  }
  auto blocked = backup_file(*store_, key_, file("f", "content"), "f");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), core::CoreError::Kind::Io);
  // The record may be written only after its chunks, or a failed backup would leave an entry that
  // cannot be restored.
  EXPECT_TRUE(entries().empty());
}

// Backs up the files by name (below the test's folder) as a folder walk does, with what stat says
// of each now; the outcomes by name.
std::map<std::string, BackupFileResult> backup_walked(const Store& store, const MasterKey& key,
                                                      const fs::path& dir,
                                                      const std::vector<std::string>& names) {
  std::vector<IngestItem> items;
  for (const auto& name : names) {
    // lstat describes a link itself and doesn't follow it. The state must be taken just before the
    // backup, since it is compared with the one recorded by an earlier run.
    struct stat st {};
    EXPECT_EQ(::lstat((dir / name).c_str(), &st), 0) << name;
    items.push_back(
        IngestItem{dir / name, name, static_cast<std::uint64_t>(st.st_size), FileState::of(st)});
  }
  std::map<std::string, BackupFileResult> out;
  // Results may come in any order, so the index is what ties one to its name. The callback fills a
  // plain map without a lock and so relies on calls that don't overlap.
  backup_files(store, key, items, ThreadBudget{2},
               [&](std::size_t i, BackupFileResult r) { out.emplace(names[i], std::move(r)); });
  return out;
}

// Sets access and modification time alike. The change time cannot be set this way: the system
// moves it to the present, and the tests below depend on that to detect a rewrite whose
// modification time was put back.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  const timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

// A file found as the last backup recorded it is taken unread: its record stays as it was (a file
// read again gets a new one) and every chunk counts as deduplicated. Any change that stat can see
// is read again, also one that keeps the size and the modification time.
TEST_F(BackupFile, UnchangedFilesAreTakenUnreadAndChangedOnesAreRead) {
  // Both contents are 12 bytes long, so size and modification time alone cannot tell the rewritten
  // files from the old ones.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;  // none: left as it is
  } cases[] = {
      {"unchanged", nullptr},
      {"empty", nullptr},
      {"same size and time, new content",
       [](const fs::path& p) {
         // Writing in place keeps the inode, which leaves the change time as the sole difference.
         std::ofstream(p, std::ios::binary) << "NEW CONTENT!";
         set_mtime(p, 1700000000, 123456789);
       }},
      {"new mode only", [](const fs::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }},
      {"new inode",
       [](const fs::path& p) {
         // The replacement is written beside the file and renamed over it, so the path now leads
         // to another inode while size and modification time still match.
         std::ofstream(p.string() + ".new", std::ios::binary) << "NEW CONTENT!";
         set_mtime(p.string() + ".new", 1700000000, 123456789);
         fs::rename(p.string() + ".new", p);
       }},
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "+"; }},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    const fs::path p = file(c.name, std::string(c.name) == "empty" ? "" : "old content!");
    set_mtime(p, 1700000000, 123456789);
    names.push_back(c.name);
  }
  // Past the window in which a change could share the change time of the version read.
  std::this_thread::sleep_for(std::chrono::nanoseconds(kRacyWindowNs) +
                              std::chrono::milliseconds(200));
  for (const auto& [name, r] : backup_walked(*store_, key_, dir_.path(), names))
    ASSERT_TRUE(r.has_value()) << name;
  std::map<std::string, SeenRecord> before;
  // The unwrapping is twofold, for the lookup and for the record being there. Its taken_ns is what
  // later tells a kept record from a new one.
  for (const auto& name : names) before[name] = store_->get_seen(name).value().value();

  for (const auto& c : cases) {
    if (c.change) c.change(dir_ / c.name);
  }
  const auto second = backup_walked(*store_, key_, dir_.path(), names);
  const auto list = entries();
  ASSERT_EQ(list.size(), names.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& r = second.at(c.name);
    ASSERT_TRUE(r.has_value());
    // The list is in path order and not in the order of the cases, so the entry is looked up by
    // path.
    const auto& e = *std::find_if(list.begin(), list.end(),
                                  [&](const FileEntry& x) { return x.path == c.name; });
    std::ifstream in(dir_ / c.name, std::ios::binary);
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored_content(e), now);
    // Bytes and chunks are reported in full even for a file that was not read.
    EXPECT_EQ(r->bytes, now.size());
    EXPECT_EQ(r->chunks, e.chunks.size());
    const SeenRecord after = store_->get_seen(c.name).value().value();
    // Reading a file writes a new record with a new time, so an equal time shows that it was
    // skipped. The case with just a new mode must be read again too: its content is the same, but
    // the change time has moved.
    const bool taken_unread = after.seen.taken_ns == before[c.name].seen.taken_ns;
    EXPECT_EQ(taken_unread, c.change == nullptr);
    if (!c.change) {
      EXPECT_EQ(r->new_chunks, 0u);
    }
  }
}

// Changed within the window of the record (here: right after the backup that read it, keeping size
// and modification time): read again however its change time came out.
TEST_F(BackupFile, FileRewrittenRightAfterItsBackupIsReadAgain) {
  const fs::path p = file("racy", "first version");
  // Both versions have 13 bytes and get the same time. There is no wait before the first backup
  // here, so its record falls inside the window and must not be trusted, even if the clock gave
  // both versions one change time.
  set_mtime(p, 1700000000, 0);
  ASSERT_TRUE(backup_walked(*store_, key_, dir_.path(), {"racy"}).at("racy").has_value());
  std::ofstream(p, std::ios::binary) << "other version";
  set_mtime(p, 1700000000, 0);
  ASSERT_TRUE(backup_walked(*store_, key_, dir_.path(), {"racy"}).at("racy").has_value());
  const auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(stored_content(list[0]), "other version");
}

// The record stands for the entry it was written with: an entry replaced since (by a sync, say) or
// a chunk gone from the store means the file is read again.
TEST_F(BackupFile, RecordStandsOnlyForItsOwnEntryAndPresentChunks) {
  const fs::path p = file("kept", "content of kept");
  // Without the wait the record would be too fresh to count, and the lookups that expect no entry
  // would pass for the wrong reason.
  std::this_thread::sleep_for(std::chrono::nanoseconds(kRacyWindowNs) +
                              std::chrono::milliseconds(200));
  ASSERT_TRUE(backup_walked(*store_, key_, dir_.path(), {"kept"}).at("kept").has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  const FileState now = FileState::of(st);
  // value() throws when there is no entry, so the test stops here if the record is not accepted to
  // begin with.
  const FileEntry mine = store_->unchanged_entry("kept", now).value();

  FileEntry other = mine;
  // One second is enough, since the record is bound to the exact entry and not to its path or
  // chunks.
  other.modified += 1;
  DurabilityBarrier none;  // its chunks are durable already
  ASSERT_TRUE(store_->put_file(other, none));
  EXPECT_FALSE(store_->unchanged_entry("kept", now).has_value());
  ASSERT_TRUE(store_->put_file(mine, none));
  // Putting the same entry back makes the record count again: what matters is the content of the
  // entry, not when it was stored.
  EXPECT_TRUE(store_->unchanged_entry("kept", now).has_value());

  // Entry and file are both unchanged, and only the chunk file is gone. Taking the file unread
  // would then leave an entry that cannot be restored, so the next backup has to read it and write
  // the chunk anew.
  fs::remove(chunk_path(dir_ / "home" / "data", mine.chunks[0].hash));
  EXPECT_FALSE(store_->unchanged_entry("kept", now).has_value());
  ASSERT_TRUE(backup_walked(*store_, key_, dir_.path(), {"kept"}).at("kept").has_value());
  EXPECT_EQ(stored_content(entries().at(0)), "content of kept");
}

// The rule itself, on the edges of the window and of each field.
TEST(UnchangedSince, EveryFieldAndTheWindow) {
  const FileState s{12, 1'700'000'000'000'000'000, 1'700'000'000'500'000'000, 77, 2049};
  // The last moment that is still too close to the change. The record counts from one nanosecond
  // later, so the comparison is strict.
  const std::int64_t later = s.changed_ns + kRacyWindowNs;
  // Takes the state by copy and alters one field, so that a case fails on that field alone.
  const auto with = [&](auto change) {
    FileState t = s;
    change(t);
    return t;
  };
  // The change time is moved back by one because any difference counts, not just a later time. The
  // last row uses the smallest 64-bit value, from which subtracting the change time would
  // overflow, so the comparison has to avoid that.
  const struct {
    const char* name;
    FileSeen seen;
    FileState now;
    bool unchanged;
  } cases[] = {
      {"same, well after", {s, later + 1}, s, true},
      {"same, at the edge of the window", {s, later}, s, false},
      {"same, changed in the same second", {s, s.changed_ns + 1}, s, false},
      {"size", {s, later + 1}, with([](FileState& t) { t.size += 1; }), false},
      {"modified", {s, later + 1}, with([](FileState& t) { t.modified_ns += 1; }), false},
      {"changed", {s, later + 1}, with([](FileState& t) { t.changed_ns -= 1; }), false},
      {"inode", {s, later + 1}, with([](FileState& t) { t.inode += 1; }), false},
      {"device", {s, later + 1}, with([](FileState& t) { t.device += 1; }), false},
      {"record taken long before", {s, std::numeric_limits<std::int64_t>::min()}, s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(unchanged_since(c.seen, c.now), c.unchanged) << c.name;
  // The record has to survive encoding with its state, its time and the bytes that stand for the
  // entry.
  const SeenRecord r{{s, later + 1}, {1, 2, 3}};
  const std::string bytes = encode_seen_record(r);
  const auto back = decode_seen_record(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->seen.state == s && back->seen.taken_ns == later + 1 && back->entry == r.entry);
  // A record one byte short is refused as a whole rather than read in part.
  EXPECT_FALSE(decode_seen_record(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size() - 1)));
}

}  // namespace
}  // namespace vesko::core
