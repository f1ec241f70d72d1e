#include "threadpool.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "base-testing/subprocess.hpp"

namespace dravo {
namespace {

using namespace std::chrono_literals;

std::set<std::string> thread_names() {
  std::set<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    if (std::getline(f, n)) names.insert(n);
  }
  closedir(d);
  return names;
}

template <class Pred>
bool eventually_within(Pred p, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return p();
}

TEST(PoolRules, GrowthDecision) {
  struct Case {
    std::uint64_t depth, total, waiting;
    bool grow;
  } cases[] = {
      {8, 7, 6, true},                          // deep queue, few idle workers
      {7, 7, 0, false},                         // seven or fewer queued never grows
      {1, 7, 0, false},     {8, 127, 0, true},  // fewer than 128 counted
      {8, 128, 0, false},                       // at the cap
      {100, 128, 0, false}, {8, 7, 7, false},   // enough idle workers
  };
  for (const auto& c : cases)
    EXPECT_EQ(pool_should_grow(c.depth, c.total, c.waiting), c.grow)
        << c.depth << " " << c.total << " " << c.waiting;
}

TEST(PoolRules, LeaveDecision) {
  struct Case {
    bool permanent;
    std::uint64_t tasks, overshoots;
    bool leave;
  } cases[] = {
      {false, 4, 100, false},  // an on-demand worker with 4 tasks never leaves
      {false, 5, 3, true},
      {false, 5, 2, false},
      {true, 1000, 1000, false},  // permanent workers never leave
  };
  for (const auto& c : cases)
    EXPECT_EQ(worker_should_leave(c.permanent, c.tasks, c.overshoots), c.leave);
}

TEST(OneShot, CarriesValueOrNothing) {
  {
    auto [filler, shot] = oneshot_pair<int>();
    std::move(filler).fill(42);
    EXPECT_EQ(std::move(shot).wait(), 42);
  }
  {
    auto [filler, shot] = oneshot_pair<int>();
    { auto gone = std::move(filler); }
    EXPECT_TRUE(shot.is_filled());
    EXPECT_EQ(std::move(shot).wait(), std::nullopt);  // does not block
  }
}

TEST(Threadpool, RunsTasksOnNamedWorkers) {
  auto shot = threadpool_spawn([] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  });
  auto name = std::move(shot).wait();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->rfind("dravo-io-", 0), 0u) << *name;
  // Workers name themselves as they start; the first task can finish before the last one has.
  for (int i = 0; i < 7; ++i)
    EXPECT_TRUE(eventually_within([&] {
      return thread_names().count("dravo-io-" + std::to_string(i)) == 1;
    })) << i;

  auto unit = threadpool_spawn([] {});
  EXPECT_EQ(std::move(unit).wait(), Unit{});
}

TEST(Threadpool, DroppedHandleStillRuns) {
  std::atomic<bool> ran{false};
  {
    auto shot = threadpool_spawn([&] { ran.store(true, std::memory_order_release); });
  }
  EXPECT_TRUE(eventually_within([&] { return ran.load(std::memory_order_acquire); }));
}

// Occupies every worker with a task that blocks on a gate, then queues a deep backlog.
class BlockedPool {
 public:
  BlockedPool() = default;
  ~BlockedPool() { open(); }
  void block_one() {
    shots_.push_back(threadpool_spawn([this] {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, 20s, [this] { return open_; });
    }));
  }
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
    for (auto& s : shots_) std::move(s).wait();
    shots_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<OneShot<Unit>> shots_;
};

TEST(Threadpool, GrowsUnderBacklogAndSurvivesRefusedStarts) {
  PoolCounters& c = threadpool_counters();
  (void)threadpool_queue_get();
  BlockedPool pool;
  for (std::uint64_t i = 0, n = c.total_thread_count.load(); i < n; ++i) pool.block_one();
  ASSERT_TRUE(eventually_within([&] { return c.waiting_thread_count.load() == 0; }));
  // Read once every worker is busy: an idle on-demand worker could still have left before.
  std::uint64_t total = c.total_thread_count.load();

  // A refused start neither grows the pool nor leaves it unable to grow later.
  threadpool_refuse_thread_starts_for_test(true);
  for (int i = 0; i < 9; ++i) pool.block_one();
  threadpool_refuse_thread_starts_for_test(false);
  EXPECT_EQ(c.total_thread_count.load(), total);
  EXPECT_FALSE(c.spawning.load());

  std::uint64_t next = c.spawn_counter.load();
  pool.block_one();  // queue is deep: one on-demand worker starts
  EXPECT_TRUE(eventually_within([&] { return c.total_thread_count.load() > total; }));
  EXPECT_TRUE(eventually_within(
      [&] { return thread_names().count("dravo-io-" + std::to_string(next)) == 1; }));
  pool.open();
}

// A child made by fork() has none of the parent's workers; its tasks must still run.
TEST(Threadpool, TasksRunInAForkedChild) {
  ASSERT_EQ(threadpool_spawn([] { return 1; }).wait(), std::optional<int>(1));  // workers exist
  // Fork only once every worker sleeps: a worker still starting up may hold a lock of the
  // allocator (AddressSanitizer's among them) that the child could then never take.
  PoolCounters& c = threadpool_counters();
  ASSERT_TRUE(eventually_within(
      [&] { return c.waiting_thread_count.load() == c.total_thread_count.load(); }));
  auto child = base::testing::Subprocess::fork([] {
    ::alarm(20);  // a lost task would block the child for good
    auto got = threadpool_spawn([] { return 2; }).wait();
    return got == std::optional<int>(2) ? 0 : 1;
  });
  const auto status = child.wait_or_kill(std::chrono::seconds(60));
  ASSERT_TRUE(status.exited()) << "child ended by signal " << status.signal();
  EXPECT_EQ(status.code(), 0);
}

}  // namespace
}  // namespace dravo
