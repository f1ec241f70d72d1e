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
    EXPECT_TRUE(collect_until([&] { return ran.load(std::memory_order_acquire); })) << "depth " << depth;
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
          if (shared.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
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
    ts.emplace_back([&, t] { set_global_error(config, Error::unsupported("failure " + std::to_string(t))); });
  }
  for (auto& t : ts) t.join();
  auto first = check_global_error(config);
  ASSERT_FALSE(first);
  auto second = check_global_error(config);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().display(), second.error().display());
  set_global_error(config, Error::io_errno(5));
  EXPECT_EQ(check_global_error(config).error().display(), first.error().display()) << "later errors are dropped";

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
    EXPECT_EQ(e->io_error()->kind(), IoErrorKind::NotFound);
    EXPECT_EQ(e->display(), "IO error: No such file or directory (os error 2)") << "no second os error suffix";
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
