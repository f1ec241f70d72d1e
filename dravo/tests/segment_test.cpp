#include "pagecache/segment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "support/temp_dir.hpp"

namespace dravo::pagecache {
namespace {

constexpr std::uint64_t S = 1024;

// Records every truncation; lengths listed in `fail` report an I/O error. The record is shared with
// the truncation tasks, which may outlive a test's accountant on the pool.
struct TruncateLog {
  struct State {
    std::mutex mu;
    std::vector<LogOffset> lengths;
    std::set<LogOffset> fail;
  };
  std::shared_ptr<State> st = std::make_shared<State>();
  TruncateFn fn() {
    return [st = st](LogOffset len) -> VoidResult {
      std::lock_guard lk(st->mu);
      st->lengths.push_back(len);
      if (st->fail.count(len)) return tl::unexpected(Error::io_errno(EIO));
      return {};
    };
  }
  void fail(std::set<LogOffset> f) {
    std::lock_guard lk(st->mu);
    st->fail = std::move(f);
  }
  std::vector<LogOffset> seen() {
    std::lock_guard lk(st->mu);
    return st->lengths;
  }
};

SegmentInactive inactive(Lsn lsn, std::uint64_t rss, std::set<PageId> pids) {
  SegmentInactive s;
  s.lsn = lsn;
  s.rss = rss;
  s.max_pids = pids.size();
  s.pids = std::move(pids);
  return s;
}

SegmentFragment inline_at(Lsn lsn, std::uint64_t size) {
  return {lsn, DiskPointer::inline_at(static_cast<LogOffset>(lsn)), size};
}

class Accountant : public ::testing::Test {
 protected:
  SegmentAccountant make(std::uint64_t seg = S) {
    return SegmentAccountant(seg, dir.path(), trunc.fn(), std::make_shared<SegmentCleaner>());
  }
  base::TempDir dir = test::make_temp_dir();
  TruncateLog trunc;
};

TEST_F(Accountant, DrainsAtHalfLiveBytes) {
  constexpr std::uint64_t big = 524288;
  struct Case {
    std::uint64_t rss_after;
    bool drained;
  } cases[] = {{267386, true}, {267387, false}};
  for (const auto& c : cases) {
    auto sa = make(big);
    sa.tip = 2 * big;
    sa.slot(0) = Segment(inactive(0, c.rss_after + 10, {1, 2}));
    sa.slot(1).free_to_active(static_cast<Lsn>(big));
    sa.ordering = {{0, 0}, {static_cast<Lsn>(big), big}};
    // pid 1 moves into the active segment; its 10 bytes leave slot 0
    ASSERT_TRUE(
        sa.mark_replace(1, static_cast<Lsn>(big) + 20, {inline_at(20, 10)},
                        {static_cast<Lsn>(big) + 20, DiskPointer::inline_at(big + 20), 10}));
    EXPECT_EQ(sa.segments[0].is_draining(), c.drained) << c.rss_after;
    EXPECT_EQ(sa.segment_cleaner->snapshot().count(0), c.drained ? 1u : 0u);
  }
}

TEST_F(Accountant, ReplacementInSameSegmentOnlyTakesBytes) {
  auto sa = make();
  sa.tip = 2 * S;
  sa.slot(0) = Segment(inactive(0, 900, {5}));
  sa.slot(1).free_to_active(S);
  sa.ordering = {{0, 0}, {static_cast<Lsn>(S), S}};
  sa.mark_link(5, {static_cast<Lsn>(S) + 20, DiskPointer::inline_at(S + 20), 100});
  // a second fragment of pid 5 in the active segment replaces the first one there
  ASSERT_TRUE(sa.mark_replace(5, static_cast<Lsn>(S) + 120,
                              {{static_cast<Lsn>(S) + 20, DiskPointer::inline_at(S + 20), 100}},
                              {static_cast<Lsn>(S) + 120, DiskPointer::inline_at(S + 120), 700}));
  const auto& a = std::get<SegmentActive>(sa.segments[1].repr());
  EXPECT_EQ(a.pids, std::set<PageId>{5});
  EXPECT_EQ(a.rss, 800u);
  EXPECT_EQ(a.deferred_replaced_rss, 100u);
  EXPECT_TRUE(a.deferred_replaced_pids.empty());
  ASSERT_TRUE(sa.stabilize(3 * S));  // deactivates the segment at S
  const auto& in = std::get<SegmentInactive>(sa.segments[1].repr());
  EXPECT_EQ(in.rss, 700u);
  EXPECT_EQ(in.replaced_pids, 0u);
  EXPECT_EQ(in.pids, std::set<PageId>{5});
}

TEST_F(Accountant, BlobFilesOfReplacedFragments) {
  std::filesystem::create_directories(dir.path() / "blobs");
  auto touch = [&](Lsn b) { std::ofstream(blob_path(dir.path(), b)) << "x"; };
  auto exists = [&](Lsn b) { return std::filesystem::exists(blob_path(dir.path(), b)); };
  touch(40);
  touch(60);
  touch(70);
  touch(90);
  auto sa = make();
  sa.tip = 2 * S;
  sa.slot(0) = Segment(inactive(0, 1000, {1, 2, 3, 4}));
  sa.slot(1).free_to_active(S);
  sa.ordering = {{0, 0}, {static_cast<Lsn>(S), S}};
  sa.max_stabilized_lsn = 0;
  Lsn n1 = static_cast<Lsn>(S) + 20;
  // pid 1 lives in one blob; the cleaner's rewrite names it again and keeps it
  ASSERT_TRUE(sa.mark_replace(1, n1, {{40, DiskPointer::blob(40, 40), 20}},
                              {n1, DiskPointer::blob(S + 20, 40), 20}));
  // pid 2 has a blob and a link; its rewrite drops the blob once the new segment is durable
  Lsn n2 = n1 + 20;
  ASSERT_TRUE(sa.mark_replace(2, n2, {{60, DiskPointer::blob(60, 60), 20}, inline_at(80, 30)},
                              {n2, DiskPointer::inline_at(S + 40), 30}));
  // pids 3 and 4 live in one blob each; ordinary replacements (inline, or a new blob file)
  // drop the old file once the new segment is durable
  Lsn n3 = n2 + 20;
  ASSERT_TRUE(sa.mark_replace(3, n3, {{70, DiskPointer::blob(70, 70), 20}},
                              {n3, DiskPointer::inline_at(S + 60), 30}));
  Lsn n4 = n3 + 20;
  ASSERT_TRUE(sa.mark_replace(4, n4, {{90, DiskPointer::blob(90, 90), 20}},
                              {n4, DiskPointer::blob(S + 80, n4), 20}));
  for (Lsn b : {40, 60, 70, 90}) EXPECT_TRUE(exists(b)) << b;
  ASSERT_TRUE(sa.stabilize(3 * S));
  EXPECT_TRUE(exists(40));
  for (Lsn b : {60, 70, 90}) EXPECT_FALSE(exists(b)) << b;
}

TEST_F(Accountant, FreeWaitsForReplacingSegmentToDeactivate) {
  auto sa = make();
  sa.tip = 2 * S;
  SegmentDraining d;
  d.lsn = 0;
  d.max_pids = 1;
  sa.slot(0) = Segment(d);
  sa.slot(1).free_to_active(S);
  sa.ordering = {{0, 0}, {static_cast<Lsn>(S), S}};
  sa.max_stabilized_lsn = 0;
  ASSERT_TRUE(sa.mark_replace(7, static_cast<Lsn>(S) + 20, {inline_at(20, 100)},
                              {static_cast<Lsn>(S) + 20, DiskPointer::inline_at(S + 20), 600}));
  EXPECT_TRUE(sa.segments[0].is_free());
  EXPECT_TRUE(sa.free_list.empty());
  ASSERT_TRUE(sa.stabilize(3 * S));
  EXPECT_EQ(sa.free_list, std::set<LogOffset>{0});
  EXPECT_EQ(sa.ordering.count(0), 0u);
}

TEST_F(Accountant, PagesLeavingADrainingSegmentAreNoLongerListedForRewriting) {
  auto sa = make();
  sa.tip = 2 * S;
  sa.slot(0) = Segment(inactive(0, 300, {1, 2, 3}));
  sa.slot(1).free_to_active(S);
  sa.ordering = {{0, 0}, {static_cast<Lsn>(S), S}};
  sa.max_stabilized_lsn = 0;
  auto move_out = [&](PageId pid, Lsn at) {
    return sa.mark_replace(pid, static_cast<Lsn>(S) + at, {inline_at(at, 10)},
                           {static_cast<Lsn>(S) + at, DiskPointer::inline_at(S + at), 10});
  };
  ASSERT_TRUE(move_out(1, 20));  // drains slot 0 with the two pages still there
  ASSERT_TRUE(sa.segments[0].is_draining());
  EXPECT_EQ(sa.segment_cleaner->snapshot().at(0), (std::set<PageId>{2, 3}));
  ASSERT_TRUE(move_out(2, 40));  // an ordinary write takes page 2 out first
  EXPECT_EQ(sa.segment_cleaner->snapshot().at(0), (std::set<PageId>{3}));
  ASSERT_TRUE(move_out(3, 60));
  EXPECT_TRUE(sa.segments[0].is_free());
  ASSERT_TRUE(sa.stabilize(3 * S));  // the replacing segment is durable: slot 0 goes back
  EXPECT_EQ(sa.free_list, std::set<LogOffset>{0});
  EXPECT_EQ(sa.segment_cleaner->snapshot().count(0), 0u);
}

TEST_F(Accountant, StabilizeInFirstSegmentDoesNothing) {
  auto sa = make();
  ASSERT_TRUE(sa.sa_next(0));
  ASSERT_TRUE(sa.stabilize(static_cast<Lsn>(S) - 1));
  EXPECT_EQ(sa.max_stabilized_lsn, -1);
  EXPECT_TRUE(sa.segments[0].is_active());
}

TEST_F(Accountant, TipRelocationNeedsSixInactiveAndHalfFree) {
  for (int prefilled : {5, 4}) {
    auto sa = make();
    sa.tip = 13 * S;
    for (int i = 0; i < prefilled; ++i) {
      sa.slot(i) = Segment(inactive(i * S, S, {PageId(i)}));
      sa.ordering[i * S] = i * S;
    }
    for (int i = prefilled; i < 12; ++i) sa.slot(i) = Segment(SegmentFree{});
    sa.max_stabilized_lsn = (prefilled - 1) * static_cast<Lsn>(S);
    Lsn l = 12 * S;
    sa.slot(12).free_to_active(l);
    sa.ordering[l] = 12 * S;
    sa.mark_link(99, {l + 20, DiskPointer::inline_at(12 * S + 20), 3 * S / 4});
    ASSERT_TRUE(sa.stabilize(14 * S));
    bool drained = sa.segments[12].is_draining();
    EXPECT_EQ(drained, prefilled == 5) << prefilled;
  }
}

TEST_F(Accountant, SlotAllocationReusesLowestFreeSlot) {
  auto sa = make();
  sa.tip = 4 * S;
  sa.segments.resize(4);
  sa.free_list = {3 * S, 1 * S};
  EXPECT_EQ(sa.sa_next(10 * S), 1 * S);
  EXPECT_EQ(sa.sa_next(11 * S), 3 * S);
  EXPECT_EQ(sa.sa_next(12 * S), 4 * S);
  EXPECT_EQ(sa.tip, 5 * S);
  EXPECT_EQ(sa.ordering.at(12 * S), 4 * S);
}

TEST_F(Accountant, FreeingShrinksFileButKeepsOneSlotListed) {
  auto sa = make();
  for (Lsn l = 0; l < 4 * static_cast<Lsn>(S); l += S) ASSERT_TRUE(sa.sa_next(l));
  auto free_slot = [&](std::size_t i) {
    sa.segments[i] = Segment(SegmentFree{static_cast<Lsn>(i * S)});
    return sa.free_segment(i * S);
  };
  ASSERT_TRUE(free_slot(3));  // the last slot alone stays listed
  EXPECT_EQ(sa.tip, 4 * S);
  EXPECT_EQ(sa.free_list, std::set<LogOffset>{3 * S});
  ASSERT_TRUE(free_slot(2));  // now the last one is cut off
  EXPECT_EQ(sa.tip, 3 * S);
  EXPECT_EQ(sa.free_list, std::set<LogOffset>{2 * S});
  EXPECT_EQ(sa.ordering.count(3 * S), 0u);
  ASSERT_TRUE(sa.wait_for_truncations());
  EXPECT_EQ(trunc.seen(), std::vector<LogOffset>{3 * S});
}

TEST_F(Accountant, ReleasedFreeSlotsReadAsZerosAndCutOffOnesAreLeftAlone) {
  // Slot 2 is free but waits for the deactivation of the segment that took over its last pages;
  // it may go only once the whole log is known to be on disk.
  for (bool log_durable : {false, true}) {
    auto file = io::os().open(dir.path() / "db", io::OpenOptions::read_write_create());
    ASSERT_TRUE(file);
    const std::vector<std::uint8_t> full(5 * S, 0xAB);
    ASSERT_TRUE(io::write_all_at(**file, full, 0));
    auto sa = make();
    for (Lsn l = 0; l < 5 * static_cast<Lsn>(S); l += S) ASSERT_TRUE(sa.sa_next(l));
    auto free_slot = [&](std::size_t i) {
      sa.segments[i] = Segment(SegmentFree{static_cast<Lsn>(i * S)});
      return sa.free_segment(i * S);
    };
    ASSERT_TRUE(free_slot(1));
    sa.segments[2] = Segment(SegmentFree{2 * static_cast<Lsn>(S)});
    ASSERT_TRUE(free_slot(4));  // cut off the end: left to its truncation
    ASSERT_EQ(sa.tip, 4 * S);
    sa.release_free_slots(**file, log_durable);
    std::vector<std::uint8_t> got(5 * S);
    ASSERT_TRUE(io::read_exact_at(**file, got, 0));
    for (std::size_t i = 0; i < 5; ++i) {
      const bool zeroed = i == 1 || (i == 2 && log_durable);
      const std::uint8_t want = zeroed ? 0 : 0xAB;
      EXPECT_EQ(std::count(got.begin() + static_cast<long>(i * S),
                           got.begin() + static_cast<long>((i + 1) * S), want),
                static_cast<long>(S))
          << "slot " << i << (log_durable ? ", log durable" : "");
    }
    ASSERT_TRUE(sa.wait_for_truncations());
  }
}

TEST_F(Accountant, GrowingWaitsForPendingTruncationsAndReportsTheirFailure) {
  for (bool fail : {false, true}) {
    TruncateLog log;
    if (fail) log.fail({4 * S});
    SegmentAccountant sa(S, dir.path(), log.fn(), nullptr);
    for (Lsn l = 0; l < 6 * static_cast<Lsn>(S); l += S) ASSERT_TRUE(sa.sa_next(l));
    sa.segments[2] = Segment(SegmentFree{2 * static_cast<Lsn>(S)});
    ASSERT_TRUE(sa.free_segment(2 * S));
    for (std::size_t i : {4, 5}) {
      sa.segments[i] = Segment(SegmentFree{static_cast<Lsn>(i * S)});
      ASSERT_TRUE(sa.free_segment(i * S));
    }
    EXPECT_EQ(sa.tip, 4 * S);
    EXPECT_EQ(sa.free_list, std::set<LogOffset>{2 * S});
    EXPECT_EQ(sa.pending_truncations.size(), 2u);
    EXPECT_EQ(sa.sa_next(6 * S), 2 * S);  // from the free list: nothing awaited
    auto grown = sa.sa_next(7 * S);
    EXPECT_TRUE(sa.pending_truncations.empty());
    auto seen = log.seen();
    std::sort(seen.begin(), seen.end());
    if (fail) {
      // the lowest length is awaited first; its failure drops the rest unawaited
      EXPECT_EQ(seen.front(), 4 * S);
      ASSERT_FALSE(grown);
      EXPECT_EQ(grown.error().display(), "IO error: Input/output error (os error 5)");
    } else {
      EXPECT_EQ(seen, (std::vector<LogOffset>{4 * S, 5 * S}));
      EXPECT_EQ(grown, 4 * S);
    }
  }
}

TEST(BlobPath, IsFolderBlobsDecimal) {
  EXPECT_EQ(blob_path("/x/db.d", 1048576), std::filesystem::path("/x/db.d/blobs/1048576"));
  EXPECT_EQ(blob_path("/x", -1), std::filesystem::path("/x/blobs/-1"));
}

// Each rewrite goes to the slot nearest to being given back; a slot whose list has run empty
// never stops the pops from reaching the others.
TEST(SegmentCleaner, ServesTheSlotWithFewestPagesListed) {
  SegmentCleaner c;
  c.add(0, {1, 2, 3});
  c.add(2048, {7, 6});
  c.add(1024, {5, 4});
  using P = std::pair<PageId, LogOffset>;
  EXPECT_EQ(c.pop(), (P{4, 1024})) << "two pages each: the lower slot";
  EXPECT_EQ(c.pop(), (P{5, 1024})) << "the slot just served has fewest left";
  EXPECT_EQ(c.pop(), (P{6, 2048})) << "an emptied slot is passed over";
  c.forget(0, 2);
  c.forget(0, 3);
  c.forget(0, 3);
  c.forget(2048, 99);
  c.forget(4096, 1);
  EXPECT_EQ(c.pop(), (P{1, 0})) << "forgotten pages no longer count";
  EXPECT_EQ(c.pop(), (P{7, 2048}));
  EXPECT_EQ(c.pop(), std::nullopt);
  EXPECT_TRUE(c.snapshot().empty());
  c.add(1024, {8});  // a slot dropped from the lists may be listed again
  EXPECT_EQ(c.pop(), (P{8, 1024}));
}

TEST(SegmentCleaner, PopsLowestPidOfASlotAndDropsRemovedSlots) {
  SegmentCleaner c;
  c.add(2048, {9, 3});
  c.add(1024, {7});
  EXPECT_EQ(c.pop(), (std::pair<PageId, LogOffset>{7, 1024}));
  EXPECT_EQ(c.pop(), (std::pair<PageId, LogOffset>{3, 2048}));
  c.remove(2048);
  EXPECT_EQ(c.pop(), std::nullopt);
}

}  // namespace
}  // namespace dravo::pagecache
