#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "concurrency_control.hpp"
#include "epoch.hpp"
#include "global_error.hpp"

namespace dravo {
namespace {

using namespace std::chrono_literals;

// Collects from this (unpinned) thread until `done` holds or a bounded number of rounds passed.
template <class Pred>
bool collect_until(Pred done) {
  for (int i = 0; i < 2000 && !done(); ++i) {
    epoch::collect();
    if (i > 100) std::this_thread::sleep_for(1ms);
  }
  return done();
}

// A thread that pins (depth times, nested) and holds its pins until released.
class PinnedThread {
 public:
  explicit PinnedThread(int depth) {
    thread_ = std::thread([this, depth] {
      std::vector<epoch::Guard> guards;
      for (int i = 0; i < depth; ++i) guards.push_back(epoch::pin());
      {
        std::unique_lock lock(mu_);
        pinned_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return step_ > 0; });
      }
      guards.pop_back();  // inner unpin: still pinned when depth > 1
      {
        std::unique_lock lock(mu_);
        inner_dropped_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return step_ > 1; });
      }
      guards.clear();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pinned_; });
  }
  void drop_inner() {
    std::unique_lock lock(mu_);
    step_ = 1;
    cv_.notify_all();
    cv_.wait(lock, [&] { return inner_dropped_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      step_ = 2;
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pinned_ = false;
  bool inner_dropped_ = false;
  int step_ = 0;
};

void defer_flag(std::atomic<bool>& ran) {
  epoch::Guard g = epoch::pin();
  g.defer([&ran] { ran.store(true, std::memory_order_release); });
  g.flush();
}

TEST(Epoch, PinnedThreadHoldsBackDeferredAction) {
  for (int depth : {1, 2}) {
    PinnedThread holder(depth);
    std::atomic<bool> ran{false};
    defer_flag(ran);
    for (int i = 0; i < 50; ++i) epoch::collect();
    EXPECT_FALSE(ran.load(std::memory_order_acquire)) << "depth " << depth;
    holder.drop_inner();
    for (int i = 0; i < 50; ++i) epoch::collect();
    if (depth > 1) {
      EXPECT_FALSE(ran.load(std::memory_order_acquire)) << "nested pin still holds";
    }
    holder.release();
    EXPECT_TRUE(collect_until([&] { return ran.load(std::memory_order_acquire); }))
        << "depth " << depth;
  }
}

TEST(Epoch, ThreadPinnedLaterDoesNotHoldBack) {
  std::atomic<bool> ran{false};
  defer_flag(ran);
  // Pinned after the deferral: it cannot have seen the object, so it does not delay it forever;
  // the action runs once this thread leaves too.
  PinnedThread late(1);
  late.release();
  EXPECT_TRUE(collect_until([&] { return ran.load(std::memory_order_acquire); }));
}

TEST(Epoch, ExitingThreadHandsItsBagOver) {
  std::atomic<int> ran{0};
  std::thread t([&] {
    epoch::Guard g = epoch::pin();
    for (int i = 0; i < 5; ++i) g.defer([&ran] { ran.fetch_add(1, std::memory_order_acq_rel); });
    // No flush: the thread's exit must pass the actions on.
  });
  t.join();
  EXPECT_TRUE(collect_until([&] { return ran.load(std::memory_order_acquire) == 5; }));
}

TEST(Epoch, UnprotectedGuardRunsAtOnce) {
  epoch::Guard g = epoch::Guard::unprotected();
  EXPECT_FALSE(g.is_protected());
  bool ran = false;
  g.defer([&ran] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Epoch, NestedPinsAndPinnedState) {
  EXPECT_FALSE(epoch::is_pinned());
  {
    epoch::Guard a = epoch::pin();
    {
      epoch::Guard b = epoch::pin();
      EXPECT_TRUE(epoch::is_pinned());
    }
    EXPECT_TRUE(epoch::is_pinned());
    epoch::Guard moved = std::move(a);
    EXPECT_TRUE(epoch::is_pinned());
  }
  EXPECT_FALSE(epoch::is_pinned());
}

// Readers dereference a shared object while writers replace it and defer its destruction; under
// ThreadSanitizer any reclamation that comes too early shows as a race or a use after free.
TEST(Epoch, ReplaceAndReadUnderContention) {
  struct Obj {
    std::uint64_t a, b;
  };
  std::atomic<Obj*> shared{new Obj{0, 0}};
  std::atomic<std::uint64_t> freed{0};
  constexpr int kThreads = 4;
  constexpr int kRounds = 4000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        epoch::Guard g = epoch::pin();
        Obj* cur = shared.load(std::memory_order_acquire);
        ASSERT_EQ(cur->a, cur->b);
        if ((i + t) % 4 == 0) {
          auto v = static_cast<std::uint64_t>(i);
          Obj* fresh = new Obj{v, v};
          Obj* expected = cur;
          if (shared.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
            g.defer([cur, &freed] {
              delete cur;
              freed.fetch_add(1, std::memory_order_relaxed);
            });
          } else {
            delete fresh;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  epoch::collect();
  EXPECT_GT(freed.load(), 0u);
  delete shared.load();
}

// Many threads pin, replace a shared object, defer its destruction, flush and collect, while one
// thread holds a guard for the whole first phase. Nothing deferred after that guard was taken may
// run before it goes; no action ever runs on a thread that is pinned (which would hold the epoch
// back for the whole backlog); once the long guard is gone the backlog drains while the workers
// go on.
TEST(Epoch, LongGuardHoldsBackOnlyWhatFollowedItAndTheBacklogDrainsAfter) {
  struct Obj {
    std::uint64_t seq;
  };
  constexpr int kWorkers = 6;
  std::atomic<Obj*> shared{new Obj{0}};
  std::atomic<std::uint64_t> next_seq{1};
  std::atomic<std::uint64_t> held_from{UINT64_MAX};  // deferrals from here on wait for the holder
  std::atomic<bool> holder_leaving{false};
  std::atomic<std::uint64_t> ran{0};
  std::atomic<std::uint64_t> early{0};
  std::atomic<std::uint64_t> ran_pinned{0};
  std::atomic<int> phase{0};  // 0 holder pinned, 1 holder gone, 2 stop

  std::mutex mu;
  std::condition_variable cv;
  bool holder_pinned = false;
  std::thread holder([&] {
    epoch::Guard g = epoch::pin();
    Obj* seen = shared.load(std::memory_order_acquire);
    held_from.store(next_seq.load(std::memory_order_acquire), std::memory_order_release);
    {
      std::unique_lock lock(mu);
      holder_pinned = true;
      cv.notify_all();
      cv.wait(lock, [&] { return phase.load() > 0; });
    }
    EXPECT_LT(seen->seq, UINT64_MAX) << "the object loaded under the guard is still readable";
    holder_leaving.store(true, std::memory_order_release);
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holder_pinned; });
  }

  auto work = [&](int t) {
    for (std::uint64_t i = 0; phase.load(std::memory_order_acquire) < 2; ++i) {
      epoch::Guard g = epoch::pin();
      epoch::Guard nested = epoch::pin();
      Obj* fresh = new Obj{next_seq.fetch_add(1, std::memory_order_acq_rel)};
      Obj* old = shared.exchange(fresh, std::memory_order_acq_rel);
      const std::uint64_t deferred_at = fresh->seq;
      g.defer([old, deferred_at, &held_from, &holder_leaving, &ran, &early, &ran_pinned] {
        if (deferred_at > held_from.load(std::memory_order_acquire) &&
            !holder_leaving.load(std::memory_order_acquire))
          early.fetch_add(1, std::memory_order_relaxed);
        if (epoch::is_pinned()) ran_pinned.fetch_add(1, std::memory_order_relaxed);
        delete old;
        ran.fetch_add(1, std::memory_order_relaxed);
      });
      if ((i + t) % 7 == 0) g.flush();
      if ((i + t) % 31 == 0) epoch::collect();  // pinned: nothing runs here
    }
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; ++t) workers.emplace_back(work, t);

  // Phase 0: enough deferrals to fill many bags on every worker.
  for (int i = 0; i < 60'000 && next_seq.load() < 20'000; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GT(epoch::pending(), 0u);
  {
    std::lock_guard lock(mu);
    phase = 1;
    cv.notify_all();
  }
  holder.join();
  // Phase 1: the workers keep deferring; what the holder held back must run meanwhile.
  const std::uint64_t held = next_seq.load() - 1;
  EXPECT_TRUE(collect_until([&] { return ran.load() + 64 * kWorkers >= held; }))
      << "ran " << ran.load() << " of " << held << " deferred before the long guard went";
  phase = 2;
  for (auto& w : workers) w.join();
  EXPECT_TRUE(collect_until([&] { return ran.load() == next_seq.load() - 1; }))
      << "ran " << ran.load() << " of " << next_seq.load() - 1;
  EXPECT_EQ(early.load(), 0u) << "actions ran while a thread pinned at their deferral still was";
  EXPECT_EQ(ran_pinned.load(), 0u) << "actions ran on a pinned thread";
  delete shared.load();
}

TEST(ConcurrencyControl, ReadSideNestsAndNeverBlocks) {
  ConcurrencyControl& cc = concurrency_control();
  EXPECT_EQ(&cc, &concurrency_control());
  std::uint64_t before = cc.active();
  {
    auto a = cc.read();
    epoch::Guard g = epoch::pin();
    auto b = cc.read();
    epoch::Guard g2 = epoch::pin();
    EXPECT_GE(cc.active(), before + 2);
  }
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) auto r = cc.read();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(cc.active(), before);
}

TEST(GlobalError, FirstOfConcurrentFailuresWins) {
  Inner config;
  EXPECT_TRUE(check_global_error(config));
  EXPECT_TRUE(check_global_error(config)) << "checking an empty slot leaves it empty";
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back(
        [&, t] { set_global_error(config, Error::unsupported("failure " + std::to_string(t))); });
  }
  for (auto& t : ts) t.join();
  auto first = check_global_error(config);
  ASSERT_FALSE(first);
  auto second = check_global_error(config);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().display(), second.error().display());
  set_global_error(config, Error::io_errno(5));
  EXPECT_EQ(check_global_error(config).error().display(), first.error().display())
      << "later errors are dropped";

  Inner copy = config;  // copies of the record share the slot
  EXPECT_FALSE(check_global_error(copy));
  reset_global_error(copy);
  EXPECT_TRUE(check_global_error(config));
  epoch::collect();
}

TEST(GlobalError, IoCopiesKeepKindAndText) {
  Error stored = Error::io_errno(2);
  Error a = clone_error(stored);
  Error b = clone_error(a);
  for (const Error* e : {&a, &b}) {
    ASSERT_NE(e->io_error(), nullptr);
    EXPECT_EQ(e->io_error()->kind(), base::IoErrorKind::NotFound);
    EXPECT_EQ(e->display(), "IO error: No such file or directory (os error 2)")
        << "no second os error suffix";
    EXPECT_FALSE(e->io_error()->os_code());
  }
  Error corrupt = Error::corruption(DiskPointer::blob(1, 2));
  EXPECT_EQ(clone_error(corrupt).display(), corrupt.display());
}

TEST(LazyStatic, OneInitialiserForRacingThreads) {
  static std::atomic<int> inits{0};
  struct Counted {
    Counted() { inits.fetch_add(1, std::memory_order_relaxed); }
  };
  auto get = []() -> Counted& {
    static Counted* value = new Counted();
    return *value;
  };
  std::vector<std::thread> ts;
  std::vector<Counted*> seen(8);
  for (int t = 0; t < 8; ++t) ts.emplace_back([&, t] { seen[t] = &get(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(inits.load(), 1);
  for (Counted* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace dravo
