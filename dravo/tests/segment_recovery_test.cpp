/*
 * Runs recover_segments on a file held in memory and checks the accountant it returns against the
 * snapshot it was given. The first test walks a table of file lengths and snapshots, comparing
 * slots, tip, free list and ordering, then reads the file back to see what recovery did to its
 * bytes. The second feeds snapshots that contradict a one-segment file or themselves and expects
 * Corruption for each.
 */
#include "pagecache/segment_recovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/mem_fs.hpp"

namespace dravo::pagecache {
namespace {

constexpr std::uint64_t S = 1024;

// Offset equals Lsn here, so the slot is lsn / S: 20 falls in slot 0, 2 * S + 20 in slot 2.
SnapshotFragment at(Lsn lsn, std::uint64_t size) {
  return {lsn, DiskPointer::inline_at(static_cast<LogOffset>(lsn)), size};
}

struct Expect {
  std::vector<std::pair<std::size_t, Lsn>> active =
      {};  // slot -> segment Lsn; every other slot free
  // Live bytes by slot. Each slot in `active` needs an entry, since the check reads it with at(),
  // which throws on a missing key.
  std::map<std::size_t, std::uint64_t> rss = {};
  LogOffset tip = 0;
  std::set<LogOffset> free_list = {};
  std::uint64_t file_len = 0;
};

TEST(RecoverSegments, SlotsFollowTheSnapshot) {
  Snapshot pages;
  // The log ends where the second fragment does: 28 + 9 = 37. The two sizes, 8 + 9, give the 17
  // live bytes expected of slot 0.
  pages.stable_lsn = 37;
  pages.active_segment = 0;
  pages.pt = {PagePresent{at(20, 8), {}}, PagePresent{at(28, 9), {}}};
  Snapshot with_free = pages;
  with_free.pt.emplace_back(PageFreed{S + 20, DiskPointer::inline_at(S + 20)});
  with_free.stable_lsn = S + 60;
  with_free.active_segment = S;
  // The active segment starts at offset S, exactly where a file of S bytes ends. That is still
  // accepted, and the tip moves past it to 2 * S.
  Snapshot active_at_end;
  active_at_end.stable_lsn = S + 40;
  active_at_end.active_segment = S;
  Snapshot clean_end = pages;
  clean_end.stable_lsn = S;
  // Even with no active segment, slot 0 must come back active because pages still live in it.
  clean_end.active_segment.reset();

  struct Case {
    const char* name;
    std::uint64_t file_len;
    Snapshot snapshot;
    Expect want;
  };
  // With 3 * S bytes and pages only in slot 0, slots 1 and 2 are free: slot 2 is cut off, leaving
  // tip and length at 2 * S, and slot 1 stays listed at offset S.
  const Case cases[] = {
      {"fresh", 0, Snapshot{}, {.tip = 0}},
      // S + 1 bytes count two slots: both free, the last cut off, one stays listed.
      {"one byte into a second slot",
       S + 1,
       Snapshot{},
       {.tip = S, .free_list = {0}, .file_len = S}},
      {"pages in slot 0, the rest free",
       3 * S,
       pages,
       {.active = {{0, 0}}, .rss = {{0, 17}}, .tip = 2 * S, .free_list = {S}, .file_len = 2 * S}},
      // A freed page keeps the slot of its Free message, counted at 32 bytes.
      {"freed page",
       2 * S,
       with_free,
       {.active = {{0, 0}, {1, S}}, .rss = {{0, 17}, {1, 32}}, .tip = 2 * S, .file_len = 2 * S}},
      {"active segment right at the end of the file",
       S,
       active_at_end,
       {.active = {{1, S}}, .rss = {{1, 0}}, .tip = 2 * S, .free_list = {0}, .file_len = S}},
      {"log ended with its segment",
       S,
       clean_end,
       {.active = {{0, 0}}, .rss = {{0, 17}}, .tip = S, .file_len = S}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemFs fs;
    io::ScopedFileSystem use(fs);
    Inner config;
    config.segment_size = S;
    config.path = "/db";
    // The filler is nonzero so that zeros found later in a free slot must have been written by
    // recovery.
    fs.put("/db/db", std::vector<std::uint8_t>(c.file_len, 0x5A));
    auto f = fs.open("/db/db", io::OpenOptions::read_write_create());
    ASSERT_TRUE(f);
    std::shared_ptr<io::File> db(std::move(*f));
    auto sa = recover_segments(config, db, c.snapshot, std::make_shared<SegmentCleaner>());
    ASSERT_TRUE(sa) << sa.error().debug();
    EXPECT_EQ(sa->tip, c.want.tip);
    EXPECT_EQ(sa->free_list, c.want.free_list);
    EXPECT_EQ(sa->max_stabilized_lsn, -1);
    EXPECT_TRUE(sa->pending_truncations.empty());
    std::map<Lsn, LogOffset> ordering;
    for (std::size_t i = 0; i < sa->segments.size(); ++i) {
      const auto want = std::find_if(c.want.active.begin(), c.want.active.end(),
                                     [&](auto& p) { return p.first == i; });
      const auto& seg = sa->segments[i];
      if (want == c.want.active.end()) {
        EXPECT_TRUE(seg.is_free()) << "slot " << i << ": " << seg.debug();
        continue;
      }
      ASSERT_TRUE(seg.is_active()) << "slot " << i;
      EXPECT_EQ(seg.lsn(), want->second);
      EXPECT_EQ(std::get<SegmentActive>(seg.repr()).rss, c.want.rss.at(i));
      // Built from the slots visited, so the comparison below also catches stale entries for free
      // slots.
      ordering[want->second] = i * S;
    }
    EXPECT_EQ(sa->ordering, ordering);
    // Free slots still inside the file are zero; those past the tip are cut off.
    const auto bytes = fs.contents("/db/db");
    EXPECT_EQ(bytes.size(), c.want.file_len);
    for (LogOffset o : sa->free_list) {
      EXPECT_TRUE(std::all_of(
          bytes.begin() + static_cast<std::ptrdiff_t>(o),
          bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(bytes.size(), o + S)),
          [](auto b) { return b == 0; }))
          << "slot at " << o;
    }
  }
}

TEST(RecoverSegments, SnapshotsNoFileCanHoldAreCorruption) {
  // One slot further than the accepted case above: the file holds S bytes, but the active segment
  // would start at 2 * S.
  Snapshot active_beyond;
  active_beyond.stable_lsn = 2 * S + 40;
  active_beyond.active_segment = 2 * S;
  Snapshot fragment_beyond;
  fragment_beyond.stable_lsn = 3 * S;
  fragment_beyond.pt = {PagePresent{at(20, 8), {}}, PagePresent{at(2 * S + 20, 9), {}}};
  Snapshot placeholder;
  placeholder.stable_lsn = 40;
  placeholder.active_segment = 0;
  placeholder.pt = {PagePresent{at(20, 8), {}}, PageUninitialized{}};
  // Lsn S + 20 belongs to the segment at S, yet its pointer leads to offset 20, in the slot that
  // the first fragment already assigns to segment 0.
  Snapshot two_segments_one_slot;
  two_segments_one_slot.stable_lsn = 3 * S;
  two_segments_one_slot.pt = {PagePresent{at(20, 8), {}},
                              PagePresent{{S + 20, DiskPointer::inline_at(20), 9}, {}}};
  for (const Snapshot& s : {active_beyond, fragment_beyond, placeholder, two_segments_one_slot}) {
    SCOPED_TRACE(s.debug());
    testing::MemFs fs;
    io::ScopedFileSystem use(fs);
    Inner config;
    config.segment_size = S;
    config.path = "/db";
    fs.put("/db/db", std::vector<std::uint8_t>(S, 0));
    auto f = fs.open("/db/db", io::OpenOptions::read_write_create());
    ASSERT_TRUE(f);
    auto sa = recover_segments(config, std::shared_ptr<io::File>(std::move(*f)), s, nullptr);
    // Must stop here on success, because error() may only be read when no value is held.
    ASSERT_FALSE(sa);
    EXPECT_TRUE(sa.error().is(Error::Kind::Corruption));
  }
}

}  // namespace
}  // namespace dravo::pagecache
