/*
 * Runs LogIter and the segment scans it depends on over small logs, which are written through real
 * reservations and in some tests damaged on disk afterwards. make() fills a log and records where
 * each completed message landed, and Fixture::scan() rebuilds the map from Lsn to file offset that
 * tells the iterator which segments to read. Damage goes straight into the file, so it matters
 * whether a scan is taken before or after it: a later scan leaves out a segment whose header no
 * longer passes its checksum.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "file_io.hpp"
#include "pagecache/iterator.hpp"
#include "support/log_harness.hpp"

namespace dravo::pagecache {
namespace {

// What the log reported for one completed message, kept as the expected result for the iterator.
struct Written {
  Lsn lsn;
  PageId pid;
  LogOffset offset;
};

// A log of `count` completed messages (every `abort_every`-th one aborted instead), flushed.
struct Workload {
  // With the defaults the bodies alone come to 30 * 100 = 3000 bytes, so the log has to spread
  // over several segments of 1024.
  std::uint64_t segment_size = 1024;
  int count = 30;
  std::uint64_t body = 100;
  // Zero means that no message is aborted.
  int abort_every = 0;
};

struct Fixture {
  std::unique_ptr<test::TestLog> log;
  std::vector<Written> written;  // completed messages, in Lsn order
  std::uint64_t segment_size = 0;

  std::map<Lsn, LogOffset> scan() const {
    std::map<Lsn, LogOffset> out;
    auto len = log->file->len();
    EXPECT_TRUE(len);
    // A slot counts as soon as it begins inside the file, so a last segment that is cut short is
    // still tried. Keying the map by Lsn puts the segments in log order, whatever slots they
    // occupy.
    for (std::uint64_t slot = 0; slot * segment_size < *len; ++slot) {
      if (auto h = scan_segment_header(*log->file, segment_size, slot, 0))
        out[h->second.lsn] = h->first;
    }
    return out;
  }

  // Each call scans the file again, so the iterator starts from the segment headers as they are
  // now.
  LogIter iter(std::optional<Lsn> max_lsn, bool skip_corrupted) const {
    return LogIter(log->file, segment_size, log->dir.path(), scan(), max_lsn, skip_corrupted);
  }

  // The xor changes the byte for every argument but zero. The seek before the write is needed
  // because reading has moved the position on, and closing the stream on return hands the change
  // to the file before the log's own handle reads it.
  void poke(std::uint64_t at, std::uint8_t xor_with) const {
    std::fstream f(log->db_path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(static_cast<std::uint8_t>(c) ^ xor_with);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(&c, 1);
  }

  void overwrite(std::uint64_t at, std::span<const std::uint8_t> bytes) const {
    // Opening for both reading and writing keeps the existing content; opening for writing alone
    // would empty the file.
    std::fstream f(log->db_path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }
};

Fixture make(const Workload& w) {
  Fixture fx;
  fx.segment_size = w.segment_size;
  fx.log = test::open_test_log({.segment_size = w.segment_size});
  EXPECT_TRUE(fx.log);
  for (int i = 0; i < w.count; ++i) {
    PageId pid = 10 + static_cast<PageId>(i);
    // The fill bytes run from 1 to 200, so no body looks like unused zero space.
    auto r = test::reserve_filled(*fx.log->log, pid, w.body, std::uint8_t(1 + i % 200),
                                  MessageKind::Counter);
    EXPECT_TRUE(r);
    if (!r) break;
    // The first message is among the aborted ones. With 40 messages and every third aborted, 14
    // are aborted and 26 are left to be recorded.
    if (w.abort_every && i % w.abort_every == 0) {
      EXPECT_TRUE(r->abort());
    } else {
      auto done = r->complete();
      EXPECT_TRUE(done);
      if (done) fx.written.push_back({done->first, pid, done->second.offset});
    }
  }
  // The iterator reads the file and not the log's buffers, so everything must be written out
  // first.
  EXPECT_TRUE(fx.log->log->flush());
  return fx;
}

std::vector<LogItem> drain(LogIter& it) {
  std::vector<LogItem> out;
  // The limit keeps an iterator that never ends from hanging the test.
  for (int guard = 0; guard < 100000; ++guard) {
    auto item = it.next();
    if (!item) break;
    out.push_back(*item);
  }
  return out;
}

TEST(LogIter, YieldsEveryCompletedMessageInOrderAcrossSegments) {
  const std::vector<Workload> cases = {
      {.segment_size = 1024, .count = 30, .body = 100},
      {.segment_size = 1024, .count = 40, .body = 60, .abort_every = 3},
      {.segment_size = 4096, .count = 60, .body = 200, .abort_every = 5},
      // Bodies that leave the writer's tail zeros or a Cap at assorted distances from the end.
      {.segment_size = 1024, .count = 50, .body = 37},
  };
  for (const auto& w : cases) {
    SCOPED_TRACE(::testing::Message() << "segment " << w.segment_size << " body " << w.body);
    auto fx = make(w);
    // With a single segment the test would pass without ever crossing a boundary.
    ASSERT_GT(fx.scan().size(), 1U);
    auto it = fx.iter(std::nullopt, true);
    auto items = drain(it);
    ASSERT_EQ(items.size(), fx.written.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].lsn, fx.written[i].lsn);
      EXPECT_EQ(items[i].pid, fx.written[i].pid);
      EXPECT_EQ(items[i].kind, LogKind::Replace);
      EXPECT_EQ(items[i].pointer, DiskPointer::inline_at(fx.written[i].offset));
    }
    // Aborted messages after the last completed one are stepped over too.
    ASSERT_TRUE(it.cur_lsn());
    // In the case that aborts every third of 40 messages the very last one is aborted, so the
    // position may lie beyond the last message returned. Without aborts the two must be equal.
    EXPECT_GE(*it.cur_lsn(), items.back().lsn + static_cast<Lsn>(items.back().size));
    if (w.abort_every == 0) {
      EXPECT_EQ(*it.cur_lsn(), items.back().lsn + static_cast<Lsn>(items.back().size));
    }
    // Segments leave this map as the iterator starts them, so an empty map means that it reached
    // all of them.
    EXPECT_TRUE(it.segments().empty());
  }
}

TEST(LogIter, MaxLsnBoundsMessagesAndSegments) {
  auto fx = make({});
  ASSERT_GT(fx.written.size(), 10U);
  const Lsn bound = fx.written[10].lsn;
  auto it = fx.iter(bound, true);
  auto items = drain(it);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back().lsn, bound);
  // The bound is inclusive: the message at index 10 is returned as well, which makes 11.
  EXPECT_EQ(items.size(), 11U);
  // Segments above the bound are never started.
  for (auto& [lsn, _] : it.segments()) EXPECT_GT(lsn, bound - static_cast<Lsn>(fx.segment_size));
}

TEST(LogIter, CorruptedMessageEndsTailScanButOnlySkipsSegmentInReplay) {
  auto fx = make({});
  const std::uint64_t seg = fx.segment_size;
  // The second message of the second segment.
  std::size_t victim = 0;
  int in_seg = 0;
  for (std::size_t i = 0; i < fx.written.size(); ++i) {
    // An index of 0 can stand for "not found" because message 0 lies in the first segment, whose
    // quotient is 0 and not 1.
    if (fx.written[i].lsn / static_cast<Lsn>(seg) == 1 && ++in_seg == 2) victim = i;
  }
  ASSERT_NE(victim, 0U);
  fx.poke(fx.written[victim].offset + 30, 0x5A);  // inside the body: the checksum fails

  std::vector<Lsn> expect_tail, expect_replay;
  for (std::size_t i = 0; i < fx.written.size(); ++i) {
    Lsn s = fx.written[i].lsn / static_cast<Lsn>(seg);
    // A tail scan keeps only what comes before the damaged message. A replay also loses the intact
    // messages after it in the same segment, but goes on with the next segment.
    if (i < victim) expect_tail.push_back(fx.written[i].lsn);
    if (i < victim || s != 1) expect_replay.push_back(fx.written[i].lsn);
  }
  struct Case {
    bool skip;
    std::vector<Lsn> expect;
  };
  for (const auto& c : {Case{false, expect_tail}, Case{true, expect_replay}}) {
    SCOPED_TRACE(c.skip);
    auto it = fx.iter(std::nullopt, c.skip);
    std::vector<Lsn> got;
    for (auto& item : drain(it)) got.push_back(item.lsn);
    EXPECT_EQ(got, c.expect);
    if (!c.skip) {
      // The position stays at the start of the damaged message, which tells the caller where the
      // readable log ends.
      EXPECT_EQ(*it.cur_lsn(), fx.written[victim].lsn);
    }
  }
}

TEST(LogIter, SegmentHeaderNamingAnotherLsnIsATear) {
  auto fx = make({});
  // The map is taken before the header is overwritten. A new scan would list the segment under its
  // new Lsn, and the mismatch this test needs would not arise.
  auto order = fx.scan();
  ASSERT_GE(order.size(), 3U);
  auto second = std::next(order.begin());
  // A slot reused by a later segment: intact header, other Lsn.
  auto header = encode_segment_header(second->first + 7 * static_cast<Lsn>(fx.segment_size), 0);
  fx.overwrite(second->second, header);
  // Even with skip_corrupted set, a segment that is not the expected one ends the iteration and is
  // not skipped.
  LogIter it(fx.log->file, fx.segment_size, fx.log->dir.path(), order, std::nullopt, true);
  auto items = drain(it);
  ASSERT_FALSE(items.empty());
  EXPECT_LT(items.back().lsn, second->first);
  // The torn entry stays for the caller.
  ASSERT_FALSE(it.segments().empty());
  EXPECT_EQ(it.segments().begin()->first, second->first);
}

TEST(LogIter, TruncatedFileYieldsAPrefixAtEveryCut) {
  auto fx = make({.segment_size = 1024, .count = 30, .body = 90});
  auto full = test::dump_log(fx.log->db_path(), fx.segment_size);
  ASSERT_TRUE(full.problems.empty());
  auto len = fx.log->file->len();
  ASSERT_TRUE(len);
  std::ifstream in(fx.log->db_path(), std::ios::binary);
  // The whole file is kept in memory because shortening it destroys the bytes past the cut.
  std::vector<std::uint8_t> original((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
  // The step of 37 shares no factor with the segment size, so the cuts fall at many different
  // places in headers and bodies.
  for (std::uint64_t cut = 0; cut < *len; cut += 37) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(fx.log->file->set_len(cut));
    // The segments the start-up scan would still see, iterated as the tail scan does.
    auto it =
        LogIter(fx.log->file, fx.segment_size, fx.log->dir.path(), fx.scan(), std::nullopt, false);
    auto items = drain(it);
    ASSERT_LE(items.size(), fx.written.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].lsn, fx.written[i].lsn);
      // Every yielded message lies wholly inside what the file still holds.
      EXPECT_LE(items[i].pointer.offset + items[i].size, cut);
    }
    // The next cut is longer than this one, so the full content must be back first; otherwise
    // set_len would only extend the shortened file.
    ASSERT_TRUE(fx.log->file->set_len(0));
    ASSERT_TRUE(io::write_all_at(*fx.log->file, original, 0));
  }
}

TEST(LogIter, EmptyOrUnloadableSegmentListEndsAtOnce) {
  auto fx = make({.count = 3});
  struct Case {
    std::map<Lsn, LogOffset> segments;
    std::optional<Lsn> max_lsn;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{0, 0}}, Lsn{-1}},             // first segment above max_lsn
      {{{0, 512}}, std::nullopt},      // offset not on a slot boundary
      {{{0, 1 << 20}}, std::nullopt},  // past the end of the file
  };
  for (const auto& c : cases) {
    LogIter it(fx.log->file, fx.segment_size, fx.log->dir.path(), c.segments, c.max_lsn, true);
    EXPECT_FALSE(it.next());
    // The second call checks that the end is final.
    EXPECT_FALSE(it.next());
  }
}

TEST(SegmentHeaderRead, ShortFileAndBadChecksum) {
  auto fx = make({.count = 3});
  auto good = read_segment_header(*fx.log->file, 0);
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->ok);
  EXPECT_EQ(good->lsn, 0);

  auto past = read_segment_header(*fx.log->file, 1 << 20);
  ASSERT_FALSE(past);
  ASSERT_NE(past.error().io_error(), nullptr);
  EXPECT_EQ(past.error().io_error()->kind(), base::IoErrorKind::UnexpectedEof);
  // Slot 1 << 10 of 1024 bytes is the same offset as above. The scan reports the failed read
  // simply as no segment.
  EXPECT_FALSE(scan_segment_header(*fx.log->file, fx.segment_size, 1 << 10, 0));

  // Byte 6 belongs to the stored Lsn. The direct read still returns the header and marks it as not
  // ok, while the scan drops it.
  fx.poke(6, 0x01);
  auto bad = read_segment_header(*fx.log->file, 0);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_FALSE(scan_segment_header(*fx.log->file, fx.segment_size, 0, 0));
}

TEST(SegmentHeaderScan, MinLsnFiltersOlderSegments) {
  auto fx = make({});
  const Lsn s = static_cast<Lsn>(fx.segment_size);
  // Slot 1 of this new log holds the segment with Lsn 1024, and a minimum equal to that still lets
  // it through.
  EXPECT_TRUE(scan_segment_header(*fx.log->file, fx.segment_size, 1, s));
  EXPECT_FALSE(scan_segment_header(*fx.log->file, fx.segment_size, 1, s + 1));
}

TEST(ContiguousTail, StopsAtFirstGap) {
  constexpr Lsn S = 1024;
  struct Case {
    std::map<Lsn, LogOffset> ordering;
    Lsn start;
    std::vector<Lsn> yielded;
    std::optional<Lsn> missing;
  };
  // The walk goes from start in steps of S and stops at the first Lsn that has no entry. In the
  // first case 1024 is absent, so 2048 and 3072 are left out although they exist. File offsets
  // need not rise, entries below start are ignored, and an empty map reports nothing as missing.
  const std::vector<Case> cases = {
      {{{0, 0}, {2 * S, 2048}, {3 * S, 3072}}, 0, {0}, S},
      {{{0, 0}, {S, 2048}, {2 * S, 1024}}, 0, {0, S, 2 * S}, std::nullopt},
      {{{0, 0}, {2 * S, 1024}, {3 * S, 0}}, 2 * S, {2 * S, 3 * S}, std::nullopt},
      {{{S, 0}}, 0, {}, 0},
      {{}, 0, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto tail = contiguous_tail(c.ordering, c.start, S);
    std::vector<Lsn> got;
    for (auto& [lsn, lid] : tail.segments) {
      got.push_back(lsn);
      EXPECT_EQ(lid, c.ordering.at(lsn));
    }
    EXPECT_EQ(got, c.yielded);
    EXPECT_EQ(tail.missing, c.missing);
  }
}

}  // namespace
}  // namespace dravo::pagecache
