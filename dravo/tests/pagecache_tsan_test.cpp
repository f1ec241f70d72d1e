#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lru.hpp"
#include "metrics.hpp"
#include "pagecache/pagetable.hpp"

namespace dravo {
namespace {

TEST(PageTableRace, FirstTouchAgreesOnOneBlock) {
  for (int round = 0; round < 20; ++round) {
    pagecache::PageTableT<int> t;
    std::atomic<bool> go{false};
    std::vector<std::atomic<int>*> seen(4);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, i] {
        while (!go.load(std::memory_order_acquire)) {
        }
        // Same block, different slots: all must land in one block.
        seen[i] = reinterpret_cast<std::atomic<int>*>(&t.traverse(1000 + i));
      });
    }
    go.store(true, std::memory_order_release);
    for (auto& th : ts) th.join();
    EXPECT_EQ(t.blocks_allocated(), 1u);
    auto* base = reinterpret_cast<char*>(seen[0]);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(reinterpret_cast<char*>(seen[i]) - base, i * 8);
  }
}

TEST(LruRace, ConcurrentAccessKeepsTotalsConsistent) {
  // Blocks drained under contention may still be bumped by late threads, so they are only freed
  // after every thread has stopped.
  std::mutex mu;
  std::vector<AccessBlock*> retired;
  Lru lru(256 * 64);
  std::atomic<std::uint64_t> paged_out{0};
  std::vector<std::thread> ts;
  constexpr int kThreads = 4, kOps = 20000;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      std::uint64_t x = 88172645463325252ull + t;
      for (int i = 0; i < kOps; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        auto out = lru.accessed(x % 4096, 2 + x % 30, [&](AccessBlock* b) {
          std::lock_guard<std::mutex> g(mu);
          retired.push_back(b);
        });
        for (PageId pid : out) EXPECT_LT(pid, 4096u);
        paged_out.fetch_add(out.size(), std::memory_order_relaxed);
      }
    });
  }
  for (auto& th : ts) th.join();
  for (auto* b : retired) delete b;
  EXPECT_GT(paged_out.load(), 0u);
  for (std::size_t s = 0; s < kLruShards; ++s) {
    const auto& sh = lru.shard(s);
    // Every applied entry charges at most 32, and the limit is kept unless one page remains.
    EXPECT_TRUE(sh.total() <= sh.capacity() || sh.resident() == 1) << s;
  }
}

TEST(MetricsRace, BuiltOnceUnderContention) {
  std::vector<std::thread> ts;
  std::vector<MetricsRegistry*> got(4);
  for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { got[i] = &metrics_registry_get(); });
  for (auto& th : ts) th.join();
  for (auto* g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(metrics_registry_builds(), 1u);
  EXPECT_EQ(got[0]->histograms[40].buckets[65535], 0u);
}

}  // namespace
}  // namespace dravo
