// A device on the LAN that answers every handshake and sends what it likes: entries at the paths
// of the node's own files and folders, entries reusing the node's chunks, malformed entries and
// oversized answers. Afterwards the node still restores exactly its own files, and none of the
// malformed entries is stored. Also: a node that lost its store pulls its own entries back.
#include <fstream>
#include <string>
#include <vector>

#include "support/js_sync_peer.hpp"
#include "support/lan_fixture.hpp"
#include "vesko-core/chunk.hpp"
#include "vesko-core/chunk_files.hpp"
#include "vesko-core/json.hpp"

namespace vesko::cli::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HostilePeer : public LanTest {
 protected:
  void SetUp() override {
    LanTest::SetUp();
    if (IsSkipped()) return;
    if (auto why = js_unavailable()) GTEST_SKIP() << *why;
  }

  // The node's own files: small ones, one of several chunks, some in a subfolder.
  fs::path own_files() {
    const fs::path src = root_ / "own";
    fs::create_directories(src / "docs");
    write_file(src / "small.txt", "small and mine\n");
    write_file(src / "docs/note.txt", std::string(5000, 'n'));
    std::string big(2 * core::CHUNK_SIZE + 12345, '\0');
    unsigned x = 9;
    for (auto& c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 23);
    write_file(src / "docs/big.bin", big);
    return src;
  }

  // `diff -r` of two folders; empty when they are alike.
  static std::string differences(const fs::path& a, const fs::path& b) {
    RunOptions diff;
    diff.program = "/usr/bin/diff";
    diff.args = {"-r", a.string(), b.string()};
    const auto d = run(diff);
    return d.exit_code == 0 ? "" : d.out + d.err + "(diff failed)";
  }
};

// The recorded path of the folder that holds the own files.
std::string own_folder(const std::vector<core::FileEntry>& own) {
  for (const auto& e : own)
    if (e.path.ends_with("/small.txt")) return e.path.substr(0, e.path.size() - 10);
  return {};
}

std::string json_string(const std::string& s) {
  std::string out;
  core::json::write_string(out, s);
  return out;
}

std::string zero_chunk_entry(const std::string& path) {
  return "{\"path\":" + json_string(path) + ",\"modified\":1,\"size\":0,\"chunks\":[]}";
}

std::string join_entries(const std::vector<std::string>& entries) {
  std::string out = "{\"Index\":{\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}}";
}

const std::string kHash = "[" + std::string("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,") +
                          "17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32]";

TEST_F(HostilePeer, CannotTurnSyncAgainstTheNode) {
  Lan lan(3);
  LanNode a(lan, 0, root_.path(), "lan-a");
  const fs::path src = own_files();
  const Finished backed_up = a.backup(src);
  ASSERT_EQ(backed_up.status, 0) << backed_up.out << backed_up.err;
  const auto own = index_of(a);
  ASSERT_EQ(own.size(), 3u);
  const std::string folder = own_folder(own);
  ASSERT_FALSE(folder.empty());

  // First peer: entries planted at own paths, own chunks under its paths, small malformed
  // entries, and a chunk reference with 20 million hints.
  std::vector<std::string> planted = {
      zero_chunk_entry(folder), zero_chunk_entry(folder + "/small.txt/x"),
      zero_chunk_entry(folder + "/small.txt"), zero_chunk_entry(folder + "/existing.txt"),
      zero_chunk_entry(".."), zero_chunk_entry("/etc/vesko-hostile"), zero_chunk_entry(""),
      zero_chunk_entry(std::string("a\0b", 3)),
      R"({"path":"wraps","modified":1,"size":18446744073709551615,"chunks":[]})",
      R"({"path":"misfit","modified":1,"size":5,"chunks":[{"hash":)" + kHash + R"(,"size":100},{"hash":)" + kHash +
          R"(,"size":100}]})",
  };
  std::size_t stolen = 0;
  for (auto e : own) {
    if (e.chunks.empty()) continue;
    e.path = "stolen/" + e.path.substr(e.path.rfind('/') + 1);
    planted.push_back(core::encode_file_entry(e));
    for (auto& c : e.chunks) c.hints.clear();
    e.path += ".unsigned";
    planted.push_back(core::encode_file_entry(e));
    stolen += 2;
  }
  std::string hints = "[\"\"";
  hints.reserve(60'000'010);
  for (int i = 1; i < 20'000'000; ++i) hints += ",\"\"";
  planted.push_back(R"({"path":"hinted","modified":1,"size":1,"chunks":[{"hash":)" + kHash +
                    R"(,"size":100,"hints":)" + hints + "]}]}");
  hints = {};
  write_file(root_ / "first.json", join_entries(planted));
  planted = {};
  ASSERT_LT(fs::file_size(root_ / "first.json"), 64u << 20);

  // Second peer: a 60 MiB path, and a 12 MiB "chunk" named by its hash behind a plausible entry.
  fs::create_directories(root_ / "second" / "chunks");
  std::string blob(12u << 20, 'z');
  const auto blob_hash = core::chunk_hash_of({reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()});
  write_file(root_ / "second" / "chunks" / core::chunk_hash_hex(blob_hash), blob);
  blob = {};
  std::string big_chunk = R"({"path":"big-chunk","modified":1,"size":1,"chunks":[{"hash":[)";
  for (std::size_t i = 0; i < blob_hash.size(); ++i) big_chunk += (i ? "," : "") + std::to_string(blob_hash[i]);
  big_chunk += R"(],"size":1000}]})";
  write_file(root_ / "second.json", join_entries({zero_chunk_entry(std::string(60u << 20, 'p')), big_chunk}));

  JsPeerOptions first{a.network_id(), "1111111111111111", "js-hostile-1", {}, false, 120};
  first.raw_index = root_ / "first.json";
  JsPeerOptions second{a.network_id(), "2222222222222222", "js-hostile-2", root_ / "second", false, 120};
  second.raw_index = root_ / "second.json";
  JsSyncPeer one(lan, 1, first), two(lan, 2, second);

  auto sync = a.start({"sync"});
  ASSERT_EQ(sync->wait_exit(100s), 0) << sync->out() << sync->err().substr(0, 4000);
  ASSERT_TRUE(sync->peak_rss_kb());
  RecordProperty("sync_peak_rss_kib", std::to_string(*sync->peak_rss_kb()));
  EXPECT_LT(*sync->peak_rss_kb(), 400 * 1024) << "peak RSS of the sync in KiB";
  EXPECT_NE(sync->out().find("Found 2 peer(s)"), std::string::npos) << sync->out();
  EXPECT_NE(one.process().out().find("SERVED GetIndex raw"), std::string::npos) << one.process().out();
  EXPECT_NE(two.process().out().find("SERVED GetIndex raw"), std::string::npos) << two.process().out();
  EXPECT_NE(two.process().out().find("SERVED GetChunks 1"), std::string::npos) << two.process().out();

  // Only the well-formed entries were kept, and the oversized chunk not at all.
  std::set<std::string> paths;
  for (const auto& e : index_of(a)) {
    EXPECT_LE(e.path.size(), 4096u);
    EXPECT_LT(e.size, std::uint64_t{1} << 63) << e.path;
    paths.insert(e.path);
  }
  for (const std::string& refused : {std::string(".."), std::string("/etc/vesko-hostile"), std::string(),
                                     std::string("a\0b", 3), std::string("wraps"), std::string("misfit"),
                                     std::string("hinted"), std::string("big-chunk")})
    EXPECT_EQ(paths.count(refused), 0u) << refused;
  EXPECT_EQ(paths.size(), own.size() + 3 + stolen) << "own, three planted at own places, the stolen";
  EXPECT_FALSE(fs::exists(core::chunk_path(a.data_dir(), blob_hash)));
  EXPECT_EQ(status_counts(a).first, std::to_string(paths.size()));

  // Restore into an empty folder: every own file, byte for byte, and nothing else.
  const fs::path empty_target = root_ / "restored";
  const Finished restored = a.run({"restore", empty_target.string()});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_NE(restored.out.find("\u2713 Restored 3 files"), std::string::npos) << restored.out;
  EXPECT_NE(restored.out.find("Kept for other nodes: " + std::to_string(3 + stolen) + " files\n"),
            std::string::npos)
      << restored.out;
  EXPECT_EQ(restored.out.find("\u2717"), std::string::npos) << restored.out;
  EXPECT_EQ(differences(src, empty_target / folder), "");
  EXPECT_FALSE(fs::exists(empty_target / "stolen"));

  // A file standing in the target where a planted entry points stays as it was.
  const fs::path lived_in = root_ / "lived-in";
  fs::create_directories(lived_in / folder);
  write_file(lived_in / folder / "existing.txt", "mine, not the peer's\n");
  const Finished again = a.run({"restore", lived_in.string()});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(read_file(lived_in / folder / "existing.txt"), "mine, not the peer's\n");
  EXPECT_EQ(read_file(lived_in / folder / "small.txt"), "small and mine\n");
}

// The node loses its store and keeps only its configuration and key file. A peer that had kept
// the node's entries and chunks serves them; the node pulls them and restores every file.
TEST_F(HostilePeer, ANodeThatLostItsStorePullsItsOwnEntriesBack) {
  Lan lan(2);
  LanNode a(lan, 0, root_.path(), "lan-a");
  const fs::path src = own_files();
  const Finished backed_up = a.backup(src);
  ASSERT_EQ(backed_up.status, 0) << backed_up.out << backed_up.err;
  const fs::path kept = root_ / "kept-by-peer";
  fs::create_directories(kept / "chunks");
  std::string index = "[";
  for (const auto& e : index_of(a)) index += (index.size() > 1 ? "," : "") + core::encode_file_entry(e);
  write_file(kept / "index.json", index + "]");
  for (const auto& f : a.chunk_files()) fs::copy_file(f, kept / "chunks" / f.filename());

  fs::remove_all(a.home() / "index.db");
  fs::remove_all(a.data_dir());
  JsSyncPeer peer(lan, 1, {a.network_id(), "3333333333333333", "js-keeper", kept, false, 60});
  const Finished synced = a.run({"sync"});
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  EXPECT_NE(synced.out.find("  Files synced: 3"), std::string::npos) << synced.out;

  const fs::path target = root_ / "restored";
  const Finished restored = a.run({"restore", target.string()});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_NE(restored.out.find("\u2713 Restored 3 files"), std::string::npos) << restored.out;
  EXPECT_EQ(restored.out.find("Kept for other nodes"), std::string::npos) << restored.out;
  EXPECT_EQ(differences(src, target / own_folder(index_of(a))), "");
}

}  // namespace
}  // namespace vesko::cli::testing
