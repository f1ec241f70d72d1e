/*
 * Checks how a node tells its own file records from those that came by sync. Two sources decide: a
 * keyed proof that add_own_proof puts among the first chunk's hints, and a mark the store keeps
 * for records written through put_peer_files. The first test covers the proof without a store; the
 * others write records through both store paths and ask is_own_entry about them.
 */
#include "vesko-core/entry_origin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_home.hpp"
#include "vesko-core/store.hpp"

namespace vesko::core {
namespace {

MasterKey filled_key(std::uint8_t fill) {
  return MasterKey(std::vector<std::uint8_t>(kMasterKeyLen, fill));
}

FileEntry origin_entry(std::string path, std::size_t chunks) {
  // The size has to fit the chunk count: none gives 0, one gives 1, two give 1 + 1048576 =
  // 1048577, the smallest size that needs two chunks.
  FileEntry e{std::move(path), 1700000000, chunks == 0 ? 0 : 1 + (chunks - 1) * 1048576, {}};
  for (std::size_t i = 0; i < chunks; ++i) {
    ChunkRef c;
    // Hashes differ by position, so that swapping two of them is a real change.
    c.hash.fill(static_cast<std::uint8_t>(i + 1));
    c.size = 500;
    e.chunks.push_back(c);
  }
  return e;
}

class EntryOriginTest : public ::testing::Test {
 protected:
  Store open() {
    auto s = Store::open_at(base_ / "home");
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    return std::move(*s);
  }
  bool own(const Store& store, const FileEntry& e) {
    auto r = is_own_entry(store, mine_, e);
    EXPECT_TRUE(r.has_value());
    return r && *r;
  }

  base::TempDir base_ = testing::make_temp_dir("entry_origin_test.");
  // Members are initialized in the order they are declared, so the master keys must stay above the
  // proof keys built from them.
  const MasterKey my_key_ = filled_key(1), their_key_ = filled_key(2);
  const EntryProofKey mine_{my_key_}, theirs_{their_key_};
};

TEST_F(EntryOriginTest, ProofCoversEveryRecordedFieldAndOnlyThisNodesKeyMakesIt) {
  FileEntry signed_entry = origin_entry("docs/a.txt", 2);
  signed_entry.chunks[0].hints = {"from-elsewhere"};
  add_own_proof(signed_entry, mine_);
  ASSERT_EQ(signed_entry.chunks[0].hints.size(), 2u);
  // The proof goes in front and the hint that was there moves to index 1 instead of being lost.
  EXPECT_EQ(signed_entry.chunks[0].hints[1], "from-elsewhere");
  EXPECT_EQ(entry_proof(signed_entry, mine_), EntryProof::Own);
  EXPECT_EQ(entry_proof(signed_entry, theirs_), EntryProof::Foreign);
  // Signing again replaces the proof instead of piling one on.
  FileEntry again = signed_entry;
  // Compared as a whole record, so this also shows that the proof is the same for the same content
  // and key.
  add_own_proof(again, mine_);
  EXPECT_EQ(again, signed_entry);

  struct Change {
    const char* what;
    void (*apply)(FileEntry&);
  };
  // The edits leave the first chunk and its proof hint in place; dropping a chunk takes the last
  // one for that reason. The proof is thus still found but no longer matches, which gives Foreign
  // and not None.
  const Change changes[] = {
      {"path", [](FileEntry& e) { e.path = "docs/b.txt"; }},
      {"modified", [](FileEntry& e) { ++e.modified; }},
      {"size", [](FileEntry& e) { ++e.size; }},
      {"chunk hash", [](FileEntry& e) { e.chunks[1].hash[31] ^= 1; }},
      {"chunk size", [](FileEntry& e) { ++e.chunks[1].size; }},
      {"chunk order", [](FileEntry& e) { std::swap(e.chunks[0].hash, e.chunks[1].hash); }},
      {"chunk dropped", [](FileEntry& e) { e.chunks.pop_back(); }},
  };
  for (const auto& c : changes) {
    FileEntry e = signed_entry;
    c.apply(e);
    EXPECT_EQ(entry_proof(e, mine_), EntryProof::Foreign) << c.what;
  }
  EXPECT_EQ(entry_proof(origin_entry("docs/a.txt", 2), mine_), EntryProof::None);
  FileEntry empty = origin_entry("empty", 0);
  add_own_proof(empty, mine_);
  // With no chunk there is no hint list to hold a proof, so an empty file stays unsigned and its
  // origin rests on the store's mark alone.
  EXPECT_EQ(empty, origin_entry("empty", 0));
}

TEST_F(EntryOriginTest, SyncedEntriesAreOthersUnlessTheyCarryThisNodesProof) {
  Store store = open();
  // No chunk files are written here, so the barrier has nothing to wait for.
  DurabilityBarrier none;
  FileEntry backed_up = origin_entry("own/a.txt", 1), my_pulled_back = origin_entry("own/b.txt", 1);
  add_own_proof(backed_up, mine_);
  add_own_proof(my_pulled_back, mine_);
  FileEntry their_signed = origin_entry("theirs/c.txt", 1);
  add_own_proof(their_signed, theirs_);
  const FileEntry legacy = origin_entry("own/old.txt", 1),
                  unsigned_peer = origin_entry("theirs/d.txt", 1);
  const FileEntry own_empty = origin_entry("own/empty", 0), planted_folder = origin_entry("own", 0);

  // The legacy and empty records carry no proof and still count as own, because they went in
  // through put_files and so have no sync mark.
  const std::vector<FileEntry> mine{backed_up, legacy, own_empty};
  const std::vector<FileEntry> peers{my_pulled_back, their_signed, unsigned_peer, planted_folder};
  ASSERT_TRUE(store.put_files(mine, none));
  ASSERT_TRUE(store.put_peer_files(peers, none));

  for (const auto& e : mine) EXPECT_TRUE(own(store, e)) << e.path;
  // This one was stored as a peer's record, and its proof outweighs the mark.
  EXPECT_TRUE(own(store, my_pulled_back));
  for (const auto& e : {their_signed, unsigned_peer, planted_folder})
    EXPECT_FALSE(own(store, e)) << e.path;
  // The marks are no entries: listings show exactly the seven records.
  auto list = store.list_files();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 7u);
}

TEST_F(EntryOriginTest, ABackupUnderASyncedPathMakesItOwnAgain) {
  Store store = open();
  DurabilityBarrier none;
  const FileEntry planted = origin_entry("notes", 0);
  ASSERT_TRUE(store.put_peer_files(std::vector<FileEntry>{planted}, none));
  EXPECT_FALSE(own(store, planted));
  // The same empty record, now written by this node's backup.
  ASSERT_TRUE(store.put_file(planted, none));
  // The record is identical in both writes, so the answer can change only because put_file took
  // the mark away.
  EXPECT_TRUE(own(store, planted));
  // A record other than the one sync applied is not sync's either.
  FileEntry other = origin_entry("later", 0);
  ASSERT_TRUE(store.put_peer_files(std::vector<FileEntry>{other}, none));
  // The mark belongs to the exact record that sync applied. With a modification time five seconds
  // later it is a different record, even under the same path.
  other.modified += 5;
  EXPECT_TRUE(own(store, other));
}

}  // namespace
}  // namespace vesko::core
