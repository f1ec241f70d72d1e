/*
 * Builds database folders in known states and checks that dump_database calls the sound ones
 * Verified, the damaged ones Damaged and an absent one Unreadable. The DumpTest fixture encodes a
 * tiny folder byte by byte, while the DumpDatabase tests let the engine write whole stores, on
 * disk or in a MemFs whose crash images are copied out. Where a test also opens the store, it
 * dumps first, so the report describes the folder before the open can change it. Damage goes into
 * copies, so each case starts from sound bytes.
 */
#include "dump.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "conf_file.hpp"
#include "page_body.hpp"
#include "pagecache/blob_io.hpp"
#include "pagecache/log_format.hpp"
#include "support/db_fixture.hpp"
#include "support/mem_fs.hpp"
#include "support/temp_dir.hpp"

namespace dravo {
namespace {

using namespace pagecache;
namespace fs = std::filesystem;

// Must equal the segment_size written to the conf file: the second slot then begins at offset 256,
// which is the "slot 256: empty" the report is searched for.
constexpr std::uint64_t kSeg = 256;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// following dump or open reads it. An existing file is truncated, which lets the tests replace
// conf and db in place.
void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Appends one sealed message at `off` of a segment and returns the offset after it.
std::size_t put_message(std::vector<std::uint8_t>& seg, std::size_t off, MessageKind kind,
                        SegmentNumber segno, PageId pid, const std::vector<std::uint8_t>& body) {
  // The caller must leave room in `seg` for header and body, since the copy is not bounds checked.
  // The fields are set before the size is asked for, because the body starts right where the
  // serialized header ends.
  MessageHeader h;
  h.kind = kind;
  h.len = body.size();
  h.segment_number = segno;
  h.pid = pid;
  std::size_t hl = h.serialized_size();
  h.serialize(std::span<std::uint8_t>(seg).subspan(off));
  std::copy(body.begin(), body.end(), seg.begin() + static_cast<std::ptrdiff_t>(off + hl));
  // Sealing comes last: it is handed the header and the body together, so both must already be in
  // place. A later change to either needs a new seal.
  seal_message_crc(std::span<std::uint8_t>(seg).subspan(off, hl + body.size()), hl);
  return off + hl + body.size();
}

// The buffer gets its exact size first because ByteWriter writes into existing storage; the
// vector's size then becomes the message's `len`.
std::vector<std::uint8_t> body_of(const Update& u) {
  std::vector<std::uint8_t> out(update_serialized_size(u));
  ByteWriter w(out);
  update_serialize(u, w);
  return out;
}

// Holds one small folder with a conf, a db of two slots and one blob file. googletest constructs a
// new fixture for each test, so a test cannot see another's changes.
class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Inner conf;
    conf.segment_size = kSeg;
    write_file(dir_.path() / "conf", encode_conf_file(conf));
    fs::create_directory(dir_.path() / "blobs");

    std::vector<std::uint8_t> seg(kSeg, 0);
    auto header = encode_segment_header(0, -1);
    std::copy(header.begin(), header.end(), seg.begin());
    std::size_t off = SEG_HEADER_LEN;
    off = put_message(seg, off, MessageKind::InlineMeta, 0, META_PID, body_of(Update(Meta{})));
    off =
        put_message(seg, off, MessageKind::Counter, 0, COUNTER_PID, body_of(Update::counter(1000)));
    Node leaf;
    leaf.data = Leaf{{IVec("k")}, {IVec("v")}};
    // Kept so that the damage test can hit this very message without working out the lengths of
    // those before it.
    node_at_ = off;
    off = put_message(seg, off, MessageKind::InlineNode, 0, 2, body_of(Update(leaf)));
    // The segment starts at file offset 0, so the message's offset serves as its log position too.
    // The same number goes into the 8-byte body and becomes the blob's file name; if the two
    // differed, the pointer would lead to no file.
    Lsn blob_lsn = static_cast<Lsn>(off);
    std::vector<std::uint8_t> ptr(8);
    put_u64_le(ptr.data(), static_cast<std::uint64_t>(blob_lsn));
    off = put_message(seg, off, MessageKind::BlobNode, 0, 3, ptr);
    Node big;
    big.data = Leaf{{IVec(std::string(40, 'x'))}, {IVec(std::string(40, 'y'))}};
    write_file(dir_.path() / "blobs" / std::to_string(blob_lsn),
               encode_blob_file(MessageKind::BlobNode, body_of(Update(big))));
    // Runs after the last message, since it fills whatever the messages left of this one segment.
    // It must also precede the resize, or the span would reach into the second slot.
    write_segment_tail(std::span<std::uint8_t>(seg).subspan(off), 0);
    seg.resize(2 * kSeg, 0);  // a second, empty slot
    // The test bodies treat this as the pristine image: damage is done to copies of it.
    db_ = seg;
    write_file(dir_.path() / "db", db_);
  }

  base::TempDir dir_ = test::make_temp_dir();
  std::vector<std::uint8_t> db_;
  std::size_t node_at_ = 0;
};

// Each wanted text is searched for on its own, so the order of lines in the report is not checked.
// "len 2" also pins the encoded size of the counter 1000 to two bytes.
TEST_F(DumpTest, SoundFolderVerifies) {
  DumpReport r = dump_database(dir_.path());
  EXPECT_EQ(r.status, DumpReport::Status::Verified) << r.text;
  for (const char* want :
       {"segment_size 256, use_compression false, version 0.34, checksum ok",
        "Counter pid 1 len 2: Counter(1000)", "InlineNode pid 2", "leaf node, 1 keys",
        "BlobNode pid 3 len 8: blob", "Cap, ", "slot 256: empty", "checksum ok\n", "[live]"}) {
    EXPECT_NE(r.text.find(want), std::string::npos) << want << "\n" << r.text;
  }
}

TEST_F(DumpTest, DamageIsReported) {
  struct Case {
    const char* name;
    // Gets both the copied folder and the db bytes in memory. A case may change files directly or
    // edit the bytes, which reach the disk only after this call.
    std::function<void(const fs::path&, std::vector<std::uint8_t>&)> damage;
    const char* want;
  };
  Case cases[] = {
      {"flipped body byte",
       [&](const fs::path&, std::vector<std::uint8_t>& db) { db[node_at_ + 12] ^= 0x40; },
       "checksum failed"},
      {"blob gone",
       [](const fs::path& dir, std::vector<std::uint8_t>&) {
         for (auto& e : fs::directory_iterator(dir / "blobs")) fs::remove(e.path());
       },
       "No such file or directory (os error 2)"},
      {"conf text changed",
       [](const fs::path& dir, std::vector<std::uint8_t>&) {
         // The byte is changed after encoding, so the stored checksum still belongs to the old
         // text.
         auto bytes = encode_conf_file(Inner());
         bytes[14] = '9';
         write_file(dir / "conf", bytes);
       },
       "checksum does not match the text"},
  };
  for (auto& c : cases) {
    const base::TempDir copy = test::make_temp_dir();
    fs::copy(dir_.path(), copy.path(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::vector<std::uint8_t> db = db_;
    // Must run before the db is written, or edits to the bytes would be lost. A db file changed
    // directly in the folder would be overwritten by the next line.
    c.damage(copy.path(), db);
    write_file(copy.path() / "db", db);
    DumpReport r = dump_database(copy.path(), {.verbose = true, .segment_size = kSeg});
    EXPECT_EQ(r.status, DumpReport::Status::Damaged) << c.name << "\n" << r.text;
    EXPECT_NE(r.text.find(c.want), std::string::npos) << c.name << "\n" << r.text;
  }
  // A folder that does not exist is told apart from one that exists with bad contents.
  EXPECT_EQ(dump_database(dir_.path() / "missing").status, DumpReport::Status::Unreadable);
}

// ---- whole databases the engine wrote ----

std::string key_of(int i) { return "file:/home/user/notes/n" + std::to_string(i); }

// Inserts `rounds` versions of `keys` keys (flushing every `flush_every` inserts), reopening the
// store before every round after the first; returns the last value of each key.
std::map<std::string, std::string> write_rounds(const test::SmallSettings& settings,
                                                const fs::path& dir, int keys, int rounds,
                                                std::size_t value_len, int flush_every) {
  // `flush_every` must not be zero, as it is a divisor. Failures use EXPECT because googletest's
  // ASSERT macros need a function returning void.
  std::map<std::string, std::string> last;
  for (int r = 0; r < rounds; ++r) {
    // The handle lives inside the loop body, so the store is closed before the next round opens it
    // and before the caller looks at the folder.
    auto db = test::small_config(dir, settings).open();
    EXPECT_TRUE(db) << db.error().display();
    if (!db) return last;
    for (int i = 0; i < keys; ++i) {
      const std::string k = key_of(i);
      // The round number gives each version its own input, and the requested length varies by key:
      // with `value_len` 30 it runs from 30 to 36.
      const std::string v = test::value_for(k, static_cast<std::uint64_t>(r),
                                            value_len + static_cast<std::size_t>(i % 7));
      EXPECT_TRUE(db->insert(k, IVec(v)));
      last[k] = v;
      // With 500 keys and `flush_every` 64, a round flushes after inserts 64, 128 and so on to
      // 448; the last 52 are left to the flusher or the close.
      if ((i + 1) % flush_every == 0) {
        EXPECT_TRUE(db->flush());
      }
    }
  }
  return last;
}

// Opens the folder and reads every key back; the display text of the first failure, if any.
std::string open_and_read(const fs::path& dir, const test::SmallSettings& settings,
                          const std::map<std::string, std::string>& want) {
  auto db = test::small_config(dir, settings).open();
  if (!db) return db.error().display();
  // An empty map skips this loop, so the result then tells only whether the open succeeded.
  for (const auto& [k, v] : want) {
    auto got = test::get_text(*db, k);
    if (!got) return got.error();
    if (*got && **got != v) return "wrong value under " + k;
  }
  return "";
}

TEST(DumpDatabase, HealthyFoldersAfterHeavyWorkloadsVerify) {
  struct Case {
    const char* name;
    test::SmallSettings settings;
    int keys, rounds;
    std::size_t value_len;
    int flush_every;
  };
  // The first case makes 300 * 6 = 1800 inserts into 1024-byte segments, the last only 50 * 3 =
  // 150 into segments of 524288 bytes.
  const Case cases[] = {
      // Slots are cleaned and reused, pages rewritten and relocated, the file shrinks.
      {"overwrites in small segments",
       {.segment_size = 1024, .cache_capacity = 4096},
       300,
       6,
       30,
       1},
      // Replaced pages leave their blob files behind by design: superseded, not damaged.
      {"blobs",
       {.segment_size = 65536, .cache_capacity = 1 << 20},
       400 / test::kSlowdown,
       4,
       6000,
       16},
      {"cleaning with the flusher running",
       {.segment_size = 4096, .cache_capacity = 1 << 16, .flush_every_ms = 1},
       500,
       4,
       200,
       64},
      // Under one segment: the slot the log continues in is one byte short of whole.
      {"smaller than a segment",
       {.segment_size = 1 << 19, .cache_capacity = 1 << 20},
       50,
       3,
       100,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::TempDir dir = test::make_temp_dir();
    const auto want =
        write_rounds(c.settings, dir.path(), c.keys, c.rounds, c.value_len, c.flush_every);
    DumpReport r = dump_database(dir.path());
    EXPECT_EQ(r.status, DumpReport::Status::Verified) << r.text.substr(0, 4000);
    EXPECT_EQ(r.text.find("DAMAGED"), std::string::npos);
    // Keeps the test from passing on a dump that found nothing wrong because it read no messages.
    EXPECT_NE(r.text.find("[live]"), std::string::npos) << "the log was read";
    EXPECT_EQ(open_and_read(dir.path(), c.settings, want), "");
    EXPECT_EQ(dump_database(dir.path()).status, DumpReport::Status::Verified)
        << "after one more open";
  }
}

// Copies a database folder of an in-memory file system into a real folder.
void materialise(testing::MemFs& from, const fs::path& dir, const fs::path& to) {
  for (const auto& sub : {fs::path(), fs::path("blobs")}) {
    fs::create_directories(to / sub);
    // A folder that cannot be listed counts as empty, so an image without blobs still yields an
    // empty blobs folder. Entries that are not files are skipped below, including the blobs folder
    // itself when the top level is listed.
    for (const auto& name : from.list_dir(dir / sub).value_or(std::vector<std::string>{})) {
      auto type = from.entry_type(dir / sub / name);
      if (type && *type == io::EntryType::File)
        write_file(to / sub / name, from.contents(dir / sub / name));
    }
  }
}

// Images of a store stopped mid-write: the dump verifies exactly those an open recovers.
TEST(DumpDatabase, CrashImagesVerifyAsAnOpenRecoversThem) {
  const fs::path dir = "/store";
  const test::SmallSettings settings{.segment_size = 1024, .cache_capacity = 4096};
  testing::MemFs origin;
  std::vector<std::unique_ptr<testing::MemFs>> images;
  {
    // Redirects file access to `origin` for this block only; the dumps and opens after it need the
    // real file system. `db` is declared later and so destroyed earlier, which means the store
    // closes while the redirection still holds.
    io::ScopedFileSystem use(origin);
    ASSERT_TRUE(io::current().create_dir_all(dir));
    auto db = test::small_config(dir, settings).open();
    ASSERT_TRUE(db) << db.error().display();
    origin.put(dir / "conf", origin.contents(dir / "conf"));  // the images are about the log
    for (int i = 0; i < 400; ++i) {
      const std::string k = key_of(i % 90);
      ASSERT_TRUE(
          db->insert(k, IVec(test::value_for(k, static_cast<std::uint64_t>(i), 20 + i % 300))));
      if (i % 3 == 0) {
        ASSERT_TRUE(db->flush());
      }
      // True at i = 36, 73, up to 369: ten stops with three modes each, 30 images. The distance
      // from the last flush varies: at 36 one has just happened, at 73 one insert has followed it,
      // at 110 two.
      if (i % 37 == 36) {
        for (auto mode : {testing::CrashMode::KeepAll, testing::CrashMode::DropUnsynced,
                          testing::CrashMode::Torn}) {
          images.push_back(origin.crash_image(mode, static_cast<std::uint64_t>(i)));
        }
      }
    }
  }
  ASSERT_FALSE(images.empty());
  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(i);
    const base::TempDir real = test::make_temp_dir();
    materialise(*images[i], dir, real.path());
    DumpReport r = dump_database(real.path());
    EXPECT_EQ(r.status, DumpReport::Status::Verified) << r.text.substr(0, 4000);
    // No values are compared, since the writes that survive depend on the crash mode; the image
    // only has to open.
    EXPECT_EQ(open_and_read(real.path(), settings, {}), "");
  }
}

// One damaged byte of a message that sound messages follow: an open refuses, naming the message,
// and the dump reports that very offset. A whole-file copy shows the dump changed nothing.
TEST(DumpDatabase, DamageAnOpenRefusesIsReportedAtItsOffset) {
  struct Case {
    const char* name;
    test::SmallSettings settings;
    int keys, rounds;
  };
  const Case cases[] = {
      {"several segments", {.segment_size = 1024, .cache_capacity = 1 << 20}, 200, 1},
      {"one segment", {.segment_size = 1 << 16, .cache_capacity = 1 << 20}, 50, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::TempDir dir = test::make_temp_dir();
    write_rounds(c.settings, dir.path(), c.keys, c.rounds, 40, 1);
    const auto db = test::read_file(dir.path() / "db");
    const std::uint64_t seg = c.settings.segment_size;
    // The sound messages of the file, each with whether a sound message of its slot follows it.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> interior;  // (offset, length)
    // The bound keeps the header's subspan inside the file when the last slot is cut short.
    for (std::uint64_t slot = 0; slot + SEG_HEADER_LEN <= db.size(); slot += seg) {
      auto h =
          decode_segment_header(std::span<const std::uint8_t>(db).subspan(slot, SEG_HEADER_LEN));
      if (!h || !h->ok) continue;
      std::uint64_t off = SEG_HEADER_LEN;
      std::optional<std::pair<std::uint64_t, std::uint64_t>> previous;
      // Stops where a header of the greatest length would no longer fit in the segment, or at the
      // end of a file that is shorter than its last slot.
      while (off + MAX_MSG_HEADER_LEN <= seg && slot + off < db.size()) {
        auto rest = std::span<const std::uint8_t>(db).subspan(slot + off);
        auto m = decode_message_header(
            rest.first(std::min<std::size_t>(rest.size(), MAX_MSG_HEADER_LEN)));
        if (!m || m->first.kind == MessageKind::Corrupted || m->first.kind == MessageKind::Cap)
          break;
        const std::uint64_t n = m->second + m->first.len;
        // A message is recorded only once its successor has decoded, so the last one of each slot
        // is left out: A, B, C yields A and B.
        if (previous) interior.push_back(*previous);
        previous = std::pair{slot + off, n};
        off += n;
      }
    }
    // Four is the least that makes the three picks below differ: indexes 1, 2 and 3. With three
    // messages the first two picks would both be 1.
    ASSERT_GE(interior.size(), 4u);
    for (std::size_t pick : {std::size_t{1}, interior.size() / 2, interior.size() - 1}) {
      const auto [at, n] = interior[pick];
      for (std::uint64_t byte : {std::uint64_t{0}, std::uint64_t{4}, n / 2, n - 1}) {
        // For a message at 1500, 1500 % 512 is 476: byte 30 gives 506 and is tested, byte 59 gives
        // 535 and is skipped.
        if (at % 512 + byte >= 512)
          continue;  // past a possible torn-write boundary: not told from a tear
        SCOPED_TRACE(fmt::format("message at {} byte {}", at, byte));
        const base::TempDir copy = test::make_temp_dir();
        fs::copy(dir.path(), copy.path(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // The snapshot of the clean close covers every message; without it the open replays the
        // log, as after a crash.
        for (const auto& e : fs::directory_iterator(copy.path()))
          if (e.path().filename().string().rfind("snap.", 0) == 0) fs::remove(e.path());
        auto damaged = db;
        damaged[at + byte] ^= 0x20;
        write_file(copy.path() / "db", damaged);
        DumpReport r = dump_database(copy.path());
        EXPECT_EQ(r.status, DumpReport::Status::Damaged) << r.text.substr(0, 3000);
        // `at` is where the message starts in the file, not the damaged byte, so all the bytes
        // tried in one message expect the same name from both the dump and the open.
        const std::string named = fmt::format("Inline({})", at);
        EXPECT_NE(r.text.find(named), std::string::npos) << r.text.substr(0, 3000);
        EXPECT_EQ(test::read_file(copy.path() / "db"), damaged) << "the dump only reads";
        auto opened = test::small_config(copy.path(), c.settings).open();
        // Has to be an ASSERT, because the next check reads the error, which exists only if the
        // open failed.
        ASSERT_FALSE(opened);
        EXPECT_NE(opened.error().display().find(named), std::string::npos)
            << opened.error().display();
        EXPECT_EQ(test::read_file(copy.path() / "db"), damaged)
            << "the refused open changed nothing";
      }
    }
  }
}

}  // namespace
}  // namespace dravo
