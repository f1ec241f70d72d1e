/*
 * Checks that no acknowledged link is lost when writers, page-outs, reads and log flushes run at
 * once. Four writers add unique keys to twelve shared pages, retrying lost swaps, while two more
 * threads disturb them. The writers are joined first, then the stop flag ends the others, and the
 * pages are counted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "pagecache/page_cache.hpp"
#include "support/page_cache_fixture.hpp"

namespace dravo::pagecache {
namespace {

using test::leaf_node;
using test::leaf_pairs;
using test::set_link;

// Writers link into a few shared pages while a tiny cache pages them out all the time, a reader
// pulls them back and a flusher makes the log durable; every acknowledged link must survive.
TEST(PageCacheStress, ConcurrentLinksWithForcedPageOut) {
  auto cache = test::open_test_cache({1024, 256});
  ASSERT_NE(cache, nullptr);
  PageCache& pc = **cache;
  // Three pages in each of a few LRU shards, so the shards have something to page out.
  std::vector<PageId> pages;
  {
    auto g = epoch::pin();
    // Allocates ids 2 to 517, enough for the last page picked below, 5 + 256 * 2 = 517. Ids 256
    // apart share a shard.
    for (PageId want = 2; want < 2 + 256 * 2 + 4; ++want) {
      auto r = pc.allocate_page(Update(leaf_node({})), g);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->first, want);
    }
    for (PageId base : {2, 3, 4, 5}) {
      for (PageId k = 0; k < 3; ++k) pages.push_back(base + 256 * k);
    }
  }
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 150;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerWriter; ++i) {
        // Writers start one page apart and walk the same ring, so they keep meeting on the same
        // pages.
        const PageId pid = pages[(t + i) % pages.size()];
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        bool done = false;
        // Each attempt pins again and reads a fresh view, because a view that lost its swap would
        // lose again.
        for (int attempt = 0; attempt < 10000 && !done; ++attempt) {
          auto g = epoch::pin();
          auto view = pc.get_page(pid, g);
          if (!view || !*view) {
            failures.fetch_add(1);
            return;
          }
          auto r = pc.link_page(pid, **view, set_link(key, "v"), g);
          if (!r) {
            failures.fetch_add(1);
            return;
          }
          done = cas_won(*r);
        }
        if (!done) failures.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 100000 && !stop.load(); ++i) {
      auto g = epoch::pin();
      const PageId pid = pages[i % pages.size()];
      if (i % 3 == 0) {
        (void)pc.page_out({pid}, g);
      } else {
        auto v = pc.get_page(pid, g);
        if (!v || !*v) failures.fetch_add(1);
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 100000 && !stop.load(); ++i) {
      if (!log_flush(pc.log())) failures.fetch_add(1);
      std::this_thread::yield();
    }
  });
  for (int t = 0; t < kWriters; ++t) threads[t].join();
  stop.store(true);
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  ASSERT_EQ(failures.load(), 0);

  std::map<PageId, std::size_t> want;
  for (int t = 0; t < kWriters; ++t) {
    // Repeats the writers' page choice to count the links owed to a page. Keys are unique, so that
    // equals its number of pairs.
    for (int i = 0; i < kPerWriter; ++i) ++want[pages[(t + i) % pages.size()]];
  }
  auto g = epoch::pin();
  for (PageId pid : pages) {
    // Forces the following read to rebuild the page from its fragments.
    ASSERT_TRUE(pc.page_out({pid}, g));
    auto v = pc.get_page(pid, g);
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(leaf_pairs(page_view_as_node(**v)).size(), want[pid]) << pid;
  }
}

}  // namespace
}  // namespace dravo::pagecache
