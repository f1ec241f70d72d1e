// The disk waiters of a backup: every job pushed runs once, whoever pushes, however full the
// queue and however heavy the job, and drain() returns only after all of them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "disk_waiters.hpp"

namespace vesko::core {
namespace {

TEST(DiskWaiters, EveryJobRunsOnceBeforeDrainReturns) {
  std::atomic<int> ran{0};
  std::vector<int> hits(4 * 200, 0);
  {
    DiskWaiters commit(3, 2);  // a queue this short makes the producers wait on it
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < 200; ++i) {
          commit.push([&, slot = p * 200 + i] {
            ++hits[static_cast<std::size_t>(slot)];
            ran.fetch_add(1);
          });
        }
      });
    }
    for (auto& t : producers) t.join();
    commit.drain();
    EXPECT_EQ(ran.load(), 800);
    // Jobs still queued when it goes are run, not dropped.
    for (int i = 0; i < 50; ++i) commit.push([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 850);
  for (int h : hits) EXPECT_EQ(h, 1);
}

TEST(DiskWaiters, AJobHeavierThanTheCapacityStillRuns) {
  std::atomic<int> ran{0};
  DiskWaiters commit(2, 10);
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) commit.push([&] { ran.fetch_add(1); }, i % 2 ? 4 : 25);
    });
  }
  for (auto& t : producers) t.join();
  commit.drain();
  EXPECT_EQ(ran.load(), 60);
}

}  // namespace
}  // namespace vesko::core
