/*
 * Pins down the snapshot byte layout, the handling of snapshot and blob files, and the page table
 * that comes from replaying a log. Format tests compare encoded bytes and decode them again. File
 * tests run in memory through MemFolder, while most replay tests use LogFolder, which writes a
 * real log, closes it and hands it to advance_snapshot; the lsns and sizes it records are what the
 * expected page states are built from. The damaged-body tests patch fixed byte offsets that follow
 * from sample(), so the two must change together.
 */
#include "pagecache/snapshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "pagecache/log_format.hpp"
#include "serialization.hpp"
#include "support/fault_fs.hpp"
#include "support/log_harness.hpp"
#include "support/mem_fs.hpp"

namespace dravo::pagecache {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A page id is the index in pt: pid 0 has only a base, pid 1 a base and two links, pid 2 is freed.
// The values exercise encoding and need not form a possible log; lsn 5000, for one, lies far above
// the stable lsn 0x61.
Snapshot sample() {
  Snapshot s;
  s.stable_lsn = 0x61;
  s.active_segment = 0;
  s.pt.push_back(PagePresent{{71, DiskPointer::inline_at(71), 26}, {}});
  s.pt.push_back(PagePresent{
      {28, DiskPointer::inline_at(28), 9},
      {{300, DiskPointer::blob(300, 300), 16}, {5000, DiskPointer::inline_at(904), 300}}});
  s.pt.push_back(PageFreed{400, DiskPointer::inline_at(400)});
  return s;
}

// The empty snapshot stores 0 in the stable field and a stable lsn of 0 stores 1, so their bodies
// differ although both map to the same file name.
TEST(SnapshotFormat, BodyBytesNameAndTrailer) {
  struct Case {
    const char* name;
    Snapshot snapshot;
    // Only the leading bytes are pinned; the decode step below covers the rest of the body.
    Bytes body_prefix;
    // An empty string skips the file name check.
    std::string file_name;
  };
  Snapshot at_zero;
  at_zero.stable_lsn = 0;
  Snapshot negative;
  negative.stable_lsn = -5;
  const Case cases[] = {
      {"empty", Snapshot{}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, "snap.0000000000000000"},
      {"stable at 0", at_zero, {1, 0, 0, 0, 0, 0, 0, 0, 0}, "snap.0000000000000000"},
      {"negative stable is stored as is",
       negative,
       {0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0},
       ""},
      // stable 0x61 stored + 1, active segment 0 stored + 1, then pid 0: one fragment (71,
      // Inline(71), 26).
      {"pages",
       sample(),
       {0x62, 0, 0, 0, 0, 0, 0, 0, 1, 1, 71, 0, 0, 0, 0, 0, 0, 0, 0, 71, 26},
       "snap.0000000000000061"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = encode_snapshot_body(c.snapshot);
    // This has to stop the test on failure, because the next line builds an iterator at begin()
    // plus the prefix length, which must not pass the end.
    ASSERT_GE(body.size(), c.body_prefix.size());
    EXPECT_EQ(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(c.body_prefix.size())),
              c.body_prefix);
    if (!c.file_name.empty()) {
      EXPECT_EQ(snapshot_file_name(c.snapshot.stable_lsn), c.file_name);
    }
    auto back = decode_snapshot_body(body);
    ASSERT_TRUE(back) << back.error().debug();
    EXPECT_EQ(*back, c.snapshot);

    const Bytes file = encode_snapshot_file(c.snapshot);
    // The trailer is 8 bytes of body length followed by 4 bytes of CRC, both little-endian. The
    // CRC covers the body alone, not the length field.
    ASSERT_EQ(file.size(), body.size() + 12);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), file.begin()));
    EXPECT_EQ(get_u64_le(file.data() + body.size()), body.size());
    EXPECT_EQ(get_u32_le(file.data() + body.size() + 8), crc32(body));
  }
}

TEST(SnapshotFormat, DamagedBodies) {
  const Bytes good = encode_snapshot_body(sample());
  Bytes bad_tag = good;
  // Offset 18 is 8 bytes of stable lsn, 1 of active segment, 1 of fragment count and 8 of the
  // base's lsn.
  bad_tag[18] = 2;  // the pointer tag of pid 0's base
  // The count of pid 1 says two frags; the body ending after the first one is still read.
  Bytes cut_frags = encode_snapshot_body(sample());
  // Pid 2 is dropped so that the body really ends after pid 1's first link. With it in place, its
  // bytes would follow where the missing second link is expected.
  Snapshot one_frag = sample();
  one_frag.pt.resize(2);
  one_frag.pt[1] =
      PagePresent{{28, DiskPointer::inline_at(28), 9}, {{300, DiskPointer::blob(300, 300), 16}}};
  Bytes trimmed = encode_snapshot_body(one_frag);
  // The header takes 9 bytes and pid 0 takes 12 (count 1, lsn 8, tag 1, pointer 1, size 1), which
  // puts pid 1's count at offset 21. It was 2 and now claims one fragment more than the body
  // holds.
  trimmed[std::size_t(9 + 12)] = 3;  // pid 1's count byte: base + two frags

  struct Case {
    const char* name;
    Bytes body;
    std::optional<Snapshot> want;  // none: Corruption
  };
  // Truncation is tolerated only in a list of links; a base or free entry that is cut is
  // Corruption. Keeping 15 bytes leaves five of the eight lsn bytes of pid 0's base.
  const Case cases[] = {
      {"shorter than the stable field", Bytes(7, 0), std::nullopt},
      {"no active segment field", Bytes(8, 0), std::nullopt},
      {"pointer tag 2", bad_tag, std::nullopt},
      {"base cut short", Bytes(good.begin(), good.begin() + 15), std::nullopt},
      {"free entry cut short", Bytes(good.begin(), good.end() - 1), std::nullopt},
      {"frag list cut by the end", trimmed, one_frag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_snapshot_body(c.body);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(Error::Kind::Corruption));
    } else {
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// Member order matters: fs refers to mem and use refers to fs, so they are built in this order and
// destroyed in reverse. The calls under test receive only config, and reach this in-memory tree
// through use.
struct MemFolder {
  testing::MemFs mem;
  testing::FaultFs fs{mem};
  io::ScopedFileSystem use{fs};
  Inner config;
  const std::filesystem::path dir = "/db";
  MemFolder() {
    config.path = dir;
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor or in a function with a result, such as names().
    EXPECT_TRUE(mem.create_dir_all(dir / "blobs"));
  }
  // Lists directories as well as files, so "blobs" shows up in the result for dir. A failed
  // listing is reported and gives an empty set instead of reading a missing value.
  std::set<std::string> names(const std::filesystem::path& d) {
    auto n = mem.list_dir(d);
    EXPECT_TRUE(n);
    return n ? std::set<std::string>(n->begin(), n->end()) : std::set<std::string>{};
  }
};

TEST(SnapshotFiles, WriteReplacesEveryOtherFileAndSyncsTheFolder) {
  MemFolder f;
  // Files are put straight into mem, beneath fs, so what fs counts comes from the code under test
  // and not from this setup.
  const Snapshot s = sample();
  const std::string name = snapshot_file_name(s.stable_lsn);
  // A longer leftover of the very temporary name, an older snapshot and another leftover.
  f.mem.put(f.dir / (name + ".generating"), Bytes(4096, 0xEE));
  f.mem.put(f.dir / "snap.0000000000000010", encode_snapshot_file(Snapshot{}));
  f.mem.put(f.dir / "snap.0000000000000099.generating", Bytes(3, 1));
  f.mem.put(f.dir / "conf", Bytes(3, 1));
  ASSERT_TRUE(write_snapshot(f.config, s));
  EXPECT_EQ(f.names(f.dir), (std::set<std::string>{"blobs", "conf", name}));
  // The leftover temporary file was 4096 bytes, longer than the snapshot; if it were overwritten
  // without being cut, its 0xEE tail would show up here.
  EXPECT_EQ(f.mem.contents(f.dir / name), encode_snapshot_file(s));
  EXPECT_EQ(f.fs.count(testing::Op::SyncDir), 1u);
  auto back = read_snapshot(f.config);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, s);
}

TEST(SnapshotFiles, ReadTakesOnlyTheGreatestFinishedFile) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Bytes>> files;
    Snapshot want;
  };
  const Bytes older = encode_snapshot_file(sample());
  Bytes bad_crc = older;
  // The last byte of the file belongs to the CRC.
  bad_crc.back() ^= 1;
  Bytes wrong_length = older;
  // Twelve bytes from the end is the lowest byte of the length field. The CRC does not cover it,
  // so the file still reads as good.
  wrong_length[wrong_length.size() - 12] ^= 1;
  // An unusable greatest file gives the empty snapshot, not an error. In the 12-byte case, which
  // has room for a trailer but no body, a valid sample() lies beside it and would be returned if
  // reading fell back to an older file.
  const Case cases[] = {
      {"none", {}, Snapshot{}},
      {"greatest is 12 bytes",
       {{"snap.0000000000000061", older}, {"snap.0000000000000070", Bytes(12, 0)}},
       Snapshot{}},
      {"greatest fails its crc",
       {{"snap.0000000000000001", encode_snapshot_file(Snapshot{})},
        {"snap.0000000000000061", bad_crc}},
       Snapshot{}},
      {"length field is not read", {{"snap.0000000000000061", wrong_length}}, sample()},
      {"half-written greater file is never read",
       {{"snap.0000000000000061", older}, {"snap.0000000000000070.generating", Bytes(40, 7)}},
       sample()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps the files of one case from becoming the greatest file of
    // the next.
    MemFolder f;
    for (const auto& [n, b] : c.files) f.mem.put(f.dir / n, b);
    auto got = read_snapshot(f.config);
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SnapshotFiles, GcBlobsRemovesThoseAtOrAboveTheStableLsn) {
  MemFolder f;
  for (const char* n :
       {"-5", "+7", "tmp", "99", "100", "101", "9223372036854775000", "99999999999999999999", "1x"})
    f.mem.put(f.dir / "blobs" / n, Bytes(5, 0));
  ASSERT_TRUE(gc_blobs(f.config, 100));
  // The limit is inclusive: 100 goes and 99 stays. 9223372036854775000 still fits a signed 64-bit
  // lsn and goes, while the twenty-digit name does not fit and is kept, as are "tmp" and "1x",
  // which are not whole numbers.
  EXPECT_EQ(f.names(f.dir / "blobs"),
            (std::set<std::string>{"-5", "+7", "tmp", "99", "99999999999999999999", "1x"}));
  // From here on, removing a file whose path contains "blobs" fails, and gc_blobs has to pass that
  // on as an Io error instead of skipping the file.
  f.fs.add_rule({.op = testing::Op::RemoveFile, .path_contains = "blobs"});
  f.mem.put(f.dir / "blobs" / "200", Bytes(5, 0));
  auto failed = gc_blobs(f.config, 100);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(Error::Kind::Io));
}

// ---- advancing over a hand-written log ----

struct Msg {
  MessageKind kind;
  PageId pid;
  std::uint64_t body = 8;
};

// Writes the messages in order through a real log, then replays them from the file alone. The
// constructor does all the writing, so advance() can be called several times on the same content.
struct LogFolder {
  std::unique_ptr<test::TestLog> log;
  std::vector<std::pair<Lsn, LogOffset>> written;  // lsn and size of each message
  // One past the last byte of the last message; 0 when there are no messages.
  Lsn end = 0;

  explicit LogFolder(std::uint64_t segment_size, const std::vector<Msg>& msgs) {
    log = test::open_test_log({segment_size, false});
    std::filesystem::create_directories(log->dir.path() / "blobs");
    for (const auto& m : msgs) {
      auto r = test::reserve_filled(*log->log, m.pid, m.body, 0x11, m.kind);
      EXPECT_TRUE(r);
      const Lsn lsn = r->lsn();
      const auto size = r->bytes().size();
      EXPECT_TRUE(r->complete());
      written.emplace_back(lsn, size);
      end = lsn + static_cast<Lsn>(size);
    }
    // The flush must come before the reset: advance() reads the file directly and sees only what
    // has reached it. Dropping the log leaves log->file and log->config usable.
    EXPECT_TRUE(log->log->flush());
    log->log.reset();
  }

  // Takes the starting snapshot by value, so a caller can pass an earlier result and still compare
  // against it afterwards.
  tl::expected<Snapshot, Error> advance(Snapshot from = {}) {
    std::map<Lsn, LogOffset> segments;
    // Slots are probed from 0 until one yields no header, so segments must fill neighbouring
    // slots; one behind a gap would not be found. The map is keyed by lsn and holds the file
    // offset.
    for (std::uint64_t slot = 0;; ++slot) {
      auto h = scan_segment_header(*log->file, log->config->segment_size, slot, 0);
      if (!h) break;
      segments[h->second.lsn] = h->first;
    }
    // The iterator is bounded by the lsn of the last written byte, hence end - 1, which is -1 for
    // an empty log.
    LogIter it(log->file, log->config->segment_size, log->dir.path(), segments, end - 1, true);
    return advance_snapshot(it, std::move(from), *log->config, *log->file);
  }
};

TEST(AdvanceSnapshot, PageStatesFollowReplaceLinkAndFree) {
  using K = MessageKind;
  // A message's position in this list is its index in f.written, which the expected states below
  // rely on.
  LogFolder f(4096, {{K::InlineNode, 0},
                     {K::InlineNode, 1},
                     {K::InlineLink, 1},
                     {K::InlineLink, 1},
                     {K::InlineNode, 1},  // a whole version drops the links before it
                     {K::InlineNode, 2},
                     {K::Free, 2},
                     {K::InlineLink, 2},  // a link on a freed page is ignored
                     {K::InlineLink, 4},  // and one on a page never met adds nothing
                     {K::InlineLink, 0}});
  auto s = f.advance();
  ASSERT_TRUE(s) << s.error().debug();
  const auto& w = f.written;
  // The lsn doubles as the file offset here because the whole log fits in one segment at offset 0.
  // With a second segment in another slot the two could differ.
  auto frag = [&](std::size_t i) {
    return SnapshotFragment{w[i].first, DiskPointer::inline_at(w[i].first), w[i].second};
  };
  // Entry 1 keeps only message 4, since links 2 and 3 came before that whole version. The table
  // ends at pid 2: the link to pid 4 creates no entry for it or for pid 3.
  const std::vector<PageState> want = {
      PagePresent{frag(0), {frag(9)}},
      PagePresent{frag(4), {}},
      PageFreed{w[6].first, DiskPointer::inline_at(w[6].first)},
  };
  EXPECT_EQ(s->pt, want);
  EXPECT_EQ(s->stable_lsn, f.end);
  EXPECT_EQ(s->active_segment, LogOffset{0});
  // Advancing the written snapshot over the same log changes nothing.
  auto again = f.advance(*s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *s);
}

TEST(AdvanceSnapshot, WhereTheStablePointLands) {
  using K = MessageKind;
  struct Case {
    const char* name;
    std::vector<Msg> msgs;
    Lsn want_stable;
    std::optional<LogOffset> want_active;
  };
  // With S = 512 a message of 24 body bytes takes 32: fifteen of them end 12 bytes before the end
  // of segment 0, two end at offset 84.
  const std::vector<Msg> fifteen(15, Msg{K::InlineNode, 0, 24});
  // The numbers place the first message at offset 20: 20 + 15 * 32 = 500, which is 12 short of
  // 512, and 20 + 2 * 32 = 84. In the first case the stable lsn moves past the written end to the
  // next segment's start, and no segment stays active.
  const Case cases[] = {
      {"12 bytes before the end: next segment", fifteen, 512, std::nullopt},
      {"inside the segment", {{K::InlineNode, 0, 24}, {K::InlineNode, 0, 24}}, 84, LogOffset{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFolder f(512, c.msgs);
    // Leftovers of an earlier use of the slot behind the end of the log.
    Bytes junk(512 - static_cast<std::size_t>(f.end), 0xAA);
    // Fills the slot up to byte 512, with 12 or 428 bytes of junk, so the checks below can tell
    // bytes zeroed by the advance from bytes that were never written.
    ASSERT_TRUE(io::write_all_at(*f.log->file, junk, static_cast<std::uint64_t>(f.end)));
    auto s = f.advance();
    ASSERT_TRUE(s) << s.error().debug();
    EXPECT_EQ(s->stable_lsn, c.want_stable);
    EXPECT_EQ(s->active_segment, c.want_active);
    auto file = io::read_file(io::os(), f.log->db_path());
    ASSERT_TRUE(file);
    // Must hold before the iterators and back() below are used on the contents.
    ASSERT_EQ(file->size(), 512u);
    if (c.want_active) {
      // The rest of the segment is zero but its last byte.
      EXPECT_TRUE(
          std::all_of(file->begin() + f.end, file->end() - 1, [](auto b) { return b == 0; }));
      EXPECT_EQ(file->back(), 0xAA);
    }
    EXPECT_TRUE(std::filesystem::exists(f.log->dir.path() / snapshot_file_name(c.want_stable)));
  }
}

TEST(AdvanceSnapshot, EmptyLogGivesTheEmptySnapshotAndWritesNothing) {
  const base::TempDir dir = test::make_temp_dir();
  std::filesystem::create_directories(dir.path() / "blobs");
  // The temporary stream closes at the end of this statement, so the blob is on disk before the
  // advance. Its number, 5, is above a stable lsn of 0, so a cleanup run with that limit would
  // delete it.
  std::ofstream(dir.path() / "blobs" / "5") << "x";
  Inner config;
  config.path = dir.path();
  config.segment_size = 256;
  auto f = io::os().open(dir.path() / "db", io::OpenOptions::read_write_create());
  ASSERT_TRUE(f);
  std::shared_ptr<io::File> db(std::move(*f));
  LogIter it(db, 256, dir.path(), {}, -1, true);
  auto s = advance_snapshot(it, Snapshot{}, config, *db);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, Snapshot{});
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "blobs" / "5"));
  std::size_t entries = 0;
  // The iteration is not recursive, so the blob inside "blobs" is not counted; a snapshot file
  // would make the count 3.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // "db" and "blobs"

  // A snapshot that claims pages over an empty log is damage.
  Snapshot claims;
  claims.pt.push_back(PageFreed{5, DiskPointer::inline_at(5)});
  LogIter it2(db, 256, dir.path(), {}, -1, true);
  auto bad = advance_snapshot(it2, claims, config, *db);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(Error::Kind::Corruption));
}

}  // namespace
}  // namespace dravo::pagecache
