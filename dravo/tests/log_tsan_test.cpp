// Concurrency of the log write path: many writers reserving, completing, aborting and flushing at
// small segment sizes; group commit; the accountant lock and the pool.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "dump.hpp"
#include "pagecache/iobuf.hpp"
#include "pagecache/reservation.hpp"
#include "support/log_harness.hpp"
#include "threadpool.hpp"

namespace dravo::pagecache {
namespace {

using test::LoggedMessage;

enum class End { Complete, Abort, Drop };

TEST(LogStress, EightWritersLeaveExactlyTheirMessagesInLogOrder) {
  for (std::uint64_t seg : {256u, 1024u}) {
    auto t = test::open_test_log({.segment_size = seg});
    ASSERT_TRUE(t);
    constexpr int kThreads = 8;
    constexpr int kOps = 250;
    std::vector<std::vector<LoggedMessage>> per_thread(kThreads);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
      threads.emplace_back([&, id] {
        std::mt19937 rng(1234 + id + seg);
        const std::uint64_t max_body = seg / 4 - 52;
        for (int i = 0; i < kOps && !failed.load(std::memory_order_relaxed); ++i) {
          PageId pid = rng() % 3000;
          // Counter bodies, so the database dump can decode every message: a one-byte varint
          // (fill below 241), the rest ignored.
          std::uint64_t len = 1 + rng() % max_body;
          std::uint8_t fill = std::uint8_t((id * 31 + i) % 241);
          auto r = test::reserve_filled(*t->log, pid, len, fill, MessageKind::Counter);
          if (!r) {
            failed = true;
            break;
          }
          unsigned pick = rng() % 20;
          End end = pick < 14 ? End::Complete : pick < 17 ? End::Abort : End::Drop;
          LoggedMessage m{r->lsn(),
                          end == End::Complete ? MessageKind::Counter : MessageKind::Canceled, pid,
                          std::vector<std::uint8_t>(len, fill)};
          if (end == End::Complete)
            push_segment_op(t->iobufs(),
                            SegmentOpLink{pid, {r->lsn(), r->pointer(), r->bytes().size()}});
          if (end == End::Complete && !r->complete()) failed = true;
          if (end == End::Abort && !r->abort()) failed = true;
          if (end == End::Drop) {
            auto gone = std::move(*r);
          }
          per_thread[id].push_back(std::move(m));
          if (rng() % 8 == 0 && !t->log->flush()) failed = true;
          if (rng() % 50 == 0 && !t->log->roll()) failed = true;
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_FALSE(failed.load());
    ASSERT_TRUE(t->log->flush());
    t->log.reset();

    std::vector<LoggedMessage> want;
    for (auto& v : per_thread) want.insert(want.end(), v.begin(), v.end());
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.lsn < b.lsn; });
    // Every message is sound. Raw counter messages under random page ids are no whole store, so
    // an open, and with it the dump, refuses their page table, but names no damaged message.
    auto report = dump_database(t->dir.path(), {.segment_size = seg});
    EXPECT_EQ(report.text.find("checksum failed"), std::string::npos) << report.text;
    EXPECT_EQ(report.text.find("file offset Some("), std::string::npos) << report.text;
    auto dump = test::dump_log(t->db_path(), seg);
    ASSERT_TRUE(dump.problems.empty()) << seg << ": " << dump.problems.front();
    // A segment holding only canceled messages has no live page and its slot may be reused.
    std::erase_if(want, [&](const LoggedMessage& m) {
      if (dump.segments.count(m.lsn - m.lsn % static_cast<Lsn>(seg))) return false;
      EXPECT_EQ(m.kind, MessageKind::Canceled) << test::describe(m) << " lost with its segment";
      return true;
    });
    ASSERT_EQ(dump.messages.size(), want.size()) << seg;
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(dump.messages[i], want[i])
          << seg << " #" << i << " " << test::describe(dump.messages[i]) << " vs "
          << test::describe(want[i]);
  }
}

// What the flush tests count over their threads.
struct FlushTally {
  std::atomic<int> errors{0};
  std::atomic<int> not_durable{0};  // flushes that returned before their own bytes were synced
};

// One record by thread `id`, then a flush (after a roll when asked), checked for durability.
// False when the record could not be reserved, which ends that thread's run.
bool flush_one_record(test::TestLog& t, int id, int i, bool roll_first, FlushTally& tally) {
  auto r = test::reserve_filled(*t.log, id, 30, std::uint8_t(i));
  if (!r || !r->complete()) {
    ++tally.errors;
    return false;
  }
  const LogOffset at = r->pointer().offset;
  const std::size_t len = r->bytes().size();
  if (roll_first && !t.log->roll()) ++tally.errors;
  if (!t.log->flush()) ++tally.errors;
  if (!t.file->durable(at, len)) ++tally.not_durable;
  return true;
}

TEST(LogStress, FlushesShareSyncsAndEachReturnsOnlyWhenItsDataIsDurable) {
  auto t = test::open_test_log({.segment_size = 4096});
  ASSERT_TRUE(t);
  // A slow device: writes finish while a sync is running, as they do on a real disk.
  t->file->on_sync([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  constexpr int kThreads = 8;
  constexpr int kFlushes = 40;
  FlushTally tally;
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) {
    threads.emplace_back([&, id] {
      for (int i = 0; i < kFlushes; ++i)
        if (!flush_one_record(*t, id, i, false, tally)) return;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(tally.errors.load(), 0);
  EXPECT_EQ(tally.not_durable.load(), 0);
  const std::uint64_t flushes = kThreads * kFlushes;
  EXPECT_LT(t->file->data_syncs() * 2, flushes)
      << t->file->data_syncs() << " syncs for " << flushes << " flushes";
  RecordProperty("data_syncs", static_cast<int>(t->file->data_syncs()));
}

// A flush about to seal waits for the flushes the last sync released; threads that stop flushing,
// and rolls that seal the gathering buffer from outside, must leave every flush returning, and
// only once its data is durable.
TEST(LogStress, GroupsWhoseFlushesStopComingStillReturnOnlyDurable) {
  struct Case {
    const char* name;
    int keep_flushing;  // of 8 threads, after the rounds they all flush together
    bool rolls;
  };
  const Case cases[] = {
      {"all stay", 8, false},
      {"one stays", 1, false},
      {"half stay while rolls seal the gathering buffer", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = test::open_test_log({.segment_size = 4096});
    ASSERT_TRUE(t);
    t->file->on_sync([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    constexpr int kThreads = 8, kTogether = 10, kAfter = 20;
    FlushTally tally;
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
      threads.emplace_back([&, id] {
        const int flushes = kTogether + (id < c.keep_flushing ? kAfter : 0);
        const bool rolls = c.rolls && id == kThreads - 1;
        for (int i = 0; i < flushes; ++i)
          if (!flush_one_record(*t, id, i, rolls, tally)) return;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(tally.errors.load(), 0);
    EXPECT_EQ(tally.not_durable.load(), 0);
  }
}

TEST(LogStress, AccountingDefersWhileTheLockIsTakenAndAppliesNewestFirstLater) {
  auto t = test::open_test_log();
  ASSERT_TRUE(t);
  auto& iobufs = t->iobufs();
  auto r1 = test::reserve_filled(*t->log, 7, 10, 1);
  auto r2 = test::reserve_filled(*t->log, 7, 10, 2);
  ASSERT_TRUE(r1 && r2);
  SegmentFragment f1{r1->lsn(), r1->pointer(), r1->bytes().size()};
  SegmentFragment f2{r2->lsn(), r2->pointer(), r2->bytes().size()};
  std::mutex mu;
  std::condition_variable cv;
  int stage = 0;
  std::thread holder([&] {
    std::lock_guard sa(iobufs.sa_mu);
    std::unique_lock lk(mu);
    stage = 1;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return stage == 2; });
  });
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return stage == 1; });
  }
  push_segment_op(iobufs, SegmentOpLink{7, f1});
  ASSERT_TRUE(sa_mark_replace(iobufs, 7, r2->lsn(), {f1}, f2));  // lock taken: deferred
  EXPECT_NE(iobufs.deferred_ops.load(), nullptr);
  {
    std::lock_guard lk(mu);
    stage = 2;
  }
  cv.notify_all();
  holder.join();
  ASSERT_TRUE(r1->complete() && r2->complete());
  ASSERT_TRUE(t->log->flush());
  // The write task drains the stack after it has advanced the stable position, so the flush can
  // return first.
  for (int i = 0; i < 2000 && iobufs.deferred_ops.load() != nullptr; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(iobufs.deferred_ops.load(), nullptr);
  std::lock_guard sa(iobufs.sa_mu);
  const auto& seg = std::get<SegmentActive>(iobufs.accountant.segments[0].repr());
  EXPECT_EQ(seg.pids, std::set<PageId>{7});
  // the link was pushed first, so it is applied last; the replacement's removal is still counted
  EXPECT_EQ(seg.rss, f1.log_size + f2.log_size);
  EXPECT_EQ(seg.deferred_replaced_rss, f1.log_size);
}

TEST(LogStress, AHundredAndTwentyEighthWriterWaitsForASlot) {
  auto t = test::open_test_log({.segment_size = 65536});
  ASSERT_TRUE(t);
  std::vector<Reservation> open;
  for (int i = 0; i < 127; ++i) {
    auto r = test::reserve_filled(*t->log, i, 4, 1);
    ASSERT_TRUE(r);
    open.push_back(std::move(*r));
  }
  std::atomic<bool> got{false};
  std::thread late([&] {
    auto r = test::reserve_filled(*t->log, 500, 4, 2);
    got.store(true);
    if (r) (void)r->complete();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  ASSERT_TRUE(open.front().complete());
  late.join();
  EXPECT_TRUE(got.load());
  for (std::size_t i = 1; i < open.size(); ++i) ASSERT_TRUE(open[i].complete());
  ASSERT_TRUE(t->log->flush());
}

TEST(LogStress, GrowingTheFileDoesNotWaitForABusyPool) {
  // Every pool worker is busy, so a truncation queued now cannot run on the pool; sa_next must run
  // it itself rather than wait with the accountant lock held.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<OneShot<Unit>> blockers;
  PoolCounters& c = threadpool_counters();
  (void)threadpool_queue_get();
  std::uint64_t total = c.total_thread_count.load();
  for (std::uint64_t i = 0; i < total; ++i)
    blockers.push_back(threadpool_spawn([&] {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(20), [&] { return open; });
    }));
  for (int i = 0; i < 5000 && c.waiting_thread_count.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::atomic<int> truncations{0};
  const base::TempDir dir = test::make_temp_dir();
  SegmentAccountant sa(
      1024, dir.path(),
      [&](LogOffset) -> VoidResult {
        ++truncations;
        return {};
      },
      nullptr);
  for (Lsn l = 0; l < 3 * 1024; l += 1024) ASSERT_TRUE(sa.sa_next(l));
  sa.segments[1] = Segment(SegmentFree{1024});
  ASSERT_TRUE(sa.free_segment(1024));
  sa.segments[2] = Segment(SegmentFree{2048});
  ASSERT_TRUE(sa.free_segment(2048));      // truncates to 2048
  ASSERT_TRUE(sa.sa_next(3 * 1024));       // from the free list
  EXPECT_EQ(sa.sa_next(4 * 1024), 2048u);  // grows: awaits the truncation, which it runs itself
  EXPECT_EQ(truncations.load(), 1);
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  for (auto& b : blockers) std::move(b).wait();
  EXPECT_EQ(truncations.load(), 1);  // the queued task found it claimed
}

}  // namespace
}  // namespace dravo::pagecache
