#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "iter.hpp"
#include "meta.hpp"
#include "support/tree_fixture.hpp"
#include "tree_merge.hpp"

namespace dravo {
namespace {

using test::kb;
using test::str;

// Writers insert into their own key ranges and into a few shared hot keys, so leaves split under
// them and inserts race on the same leaf; scanners check that every scan is strictly ascending
// and holds every key acknowledged before it began; a reader gets, and a flusher flushes. A tiny
// cache pages nodes out while all of this runs.
TEST(TreeStress, ConcurrentInsertsGetsAndScans) {
  auto t = test::open_test_tree({.segment_size = 1024, .cache_capacity = 256});
  ASSERT_NE(t, nullptr);
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 120;
  auto key_of = [](int w, int i) { return fmt::format("file:w{}/{:04}", w, i); };
  // Keys of writer w below progress[w] are acknowledged.
  std::array<std::atomic<int>, kWriters> progress{};
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  auto fail = [&](const std::string& why) {
    ADD_FAILURE() << why;
    failures.fetch_add(1, std::memory_order_relaxed);
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter && failures.load(std::memory_order_relaxed) == 0; ++i) {
        auto r = (*t)->insert(kb(key_of(w, i)),
                              IVec(std::string(static_cast<std::size_t>(i % 50), 'x')));
        if (!r || *r)
          return fail("insert of a new key: " +
                      (r ? std::string("had a value") : r.error().debug()));
        auto hot =
            (*t)->insert(kb(fmt::format("file:hot{}", i % 3)), IVec(fmt::format("{}-{}", w, i)));
        if (!hot) return fail(hot.error().debug());
        progress[w].store(i + 1, std::memory_order_release);
      }
    });
  }
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50 && writing.load(std::memory_order_acquire); ++round) {
        std::array<int, kWriters> before{};
        for (int w = 0; w < kWriters; ++w) before[w] = progress[w].load(std::memory_order_acquire);
        IterCore it = scan_prefix(t->tree, kb("file:w"));
        std::string last;
        std::array<int, kWriters> seen{};
        for (int n = 0; n < 100'000; ++n) {
          auto item = it.next();
          if (!item) return fail(item.error().debug());
          if (!*item) break;
          std::string k = str((*item)->first);
          if (!last.empty() && !(last < k))
            return fail("scan out of order: " + last + " then " + k);
          const int w = k[6] - '0';
          if (w >= 0 && w < kWriters) ++seen[static_cast<std::size_t>(w)];
          last = std::move(k);
        }
        for (int w = 0; w < kWriters; ++w) {
          if (seen[w] < before[w])
            return fail(
                fmt::format("scan missed keys of writer {}: {} < {}", w, seen[w], before[w]));
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < 2000 && writing.load(std::memory_order_acquire); ++round) {
      const int w = round % kWriters;
      const int upto = progress[w].load(std::memory_order_acquire);
      if (upto == 0) continue;
      auto r = (*t)->get(kb(key_of(w, round % upto)));
      if (!r || !*r) return fail("acknowledged key missing");
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < 200 && writing.load(std::memory_order_acquire); ++round) {
      if (auto r = (*t)->flush(); !r) return fail(r.error().debug());
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  writing.store(false, std::memory_order_release);
  for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  ASSERT_EQ(failures.load(), 0);

  const auto all = test::leaf_level(*t);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kWriters * kPerWriter + 3));
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      auto r = (*t)->get(kb(key_of(w, i)));
      ASSERT_TRUE(r && *r) << key_of(w, i);
      EXPECT_EQ((*r)->size(), static_cast<std::size_t>(i % 50));
    }
  }
}

// Writers fill their own interleaved keys and then remove most of them again, so leaves split
// and then merge while other writers still insert next to them and a scanner walks the range.
TEST(TreeStress, RemovalsMergeNodesUnderConcurrentInserts) {
  auto t = test::open_test_tree({.segment_size = 1024, .cache_capacity = 1 << 16});
  ASSERT_NE(t, nullptr);
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 150;
  // Interleaved, so every leaf holds keys of every writer.
  auto key_of = [](int w, int i) { return fmt::format("file:{:04}/{}", i, w); };
  auto kept = [](int i) { return i % 10 == 0; };
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  auto fail = [&](const std::string& why) {
    ADD_FAILURE() << why;
    failures.fetch_add(1, std::memory_order_relaxed);
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        if (auto r = (*t)->insert(kb(key_of(w, i)), IVec("v")); !r) return fail(r.error().debug());
      }
      for (int i = 0; i < kPerWriter; ++i) {
        if (kept(i)) continue;
        auto r = (*t)->remove_for_tests(kb(key_of(w, i)));
        if (!r || !*r)
          return fail("removal of a present key: " +
                      (r ? std::string("was absent") : r.error().debug()));
      }
      for (int i = 0; i < kPerWriter; ++i) {
        auto r = (*t)->get(kb(key_of(w, i)));
        if (!r) return fail(r.error().debug());
        if (r->has_value() != kept(i)) return fail("wrong presence of " + key_of(w, i));
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < 50 && writing.load(std::memory_order_acquire); ++round) {
      IterCore it = scan_prefix(t->tree, kb("file:"));
      std::string last;
      for (int n = 0; n < 100'000; ++n) {
        auto item = it.next();
        if (!item) return fail(item.error().debug());
        if (!*item) break;
        std::string k = str((*item)->first);
        if (!last.empty() && !(last < k)) return fail("scan out of order: " + last + " then " + k);
        last = std::move(k);
      }
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  writing.store(false, std::memory_order_release);
  threads.back().join();
  ASSERT_EQ(failures.load(), 0);

  std::map<std::string, std::string> want;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; i += 10) want[key_of(w, i)] = "v";
  }
  for (const auto& [k, v] : want) ASSERT_TRUE((*t)->get(kb(k)));  // lets pending repairs finish
  EXPECT_EQ(test::leaf_level(*t), want);
  test::settle();
  EXPECT_GT(t->pc().free_list()->size(), 0u) << "leaves merged";
}

// Two threads drive the merge of the same child from the same intention; one performs each step,
// the other recognises it, and the child's page is freed once (a second free would stop the
// process as a double free).
TEST(TreeStress, TwoThreadsFinishTheSameMerge) {
  auto t = test::open_test_tree();
  ASSERT_NE(t, nullptr);
  auto& pc = t->pc();
  for (int round = 0; round < 20; ++round) {
    auto leaf = [](std::vector<std::string> keys, std::string lo, std::string hi) {
      Node n;
      n.lo = IVec(lo);
      n.hi = IVec(hi);
      Leaf l;
      for (auto& k : keys) {
        l.keys.emplace_back(k);
        l.values.emplace_back("v");
      }
      n.data = std::move(l);
      return n;
    };
    const PageId c = test::put_node(pc, leaf({"m", "n", "o", "p"}, "m", ""));
    Node nb = leaf({"f", "g"}, "f", "m");
    nb.next = c;
    const PageId b = test::put_node(pc, nb);
    Node na = leaf({"a", "b", "c", "d"}, "", "f");
    na.next = b;
    const PageId a = test::put_node(pc, na);
    Node root;
    root.data = Index{{IVec(), IVec("f"), IVec("m")}, {a, b, c}};
    root.merging_child = b;  // the intention is already in place
    const PageId p = test::put_node(pc, root);
    TreeCore tree(IVec(kDefaultTreeName), (*t)->context(), p);

    std::barrier start(2);
    std::atomic<int> errors{0};
    auto run = [&] {
      auto g = epoch::pin();
      auto v = pc.get_page(p, g);
      start.arrive_and_wait();
      if (!v || !*v || !merge_into_left_sibling(tree, View{**v, p}, b, g)) errors.fetch_add(1);
    };
    std::thread one(run), two(run);
    one.join();
    two.join();
    ASSERT_EQ(errors.load(), 0);

    Node left = test::node_at(pc, a);
    EXPECT_EQ(test::full_keys(left), (std::vector<std::string>{"a", "b", "c", "d", "f", "g"}));
    EXPECT_EQ(left.next, std::optional<PageId>(c));
    Node parent = test::node_at(pc, p);
    EXPECT_EQ(parent.index().pointers, (std::vector<PageId>{a, c}));
    EXPECT_FALSE(parent.merging_child);
    test::settle();
    const auto free = pc.free_list()->snapshot();
    EXPECT_EQ(std::count(free.begin(), free.end(), b), 1) << "round " << round;
  }
}

// Successive hoists of one tree publish their roots in order: a hoist from the root a previous
// hoist installed waits until that one has published it.
TEST(TreeStress, RootIdsArePublishedInHoistOrder) {
  auto t = test::open_test_tree();
  ASSERT_NE(t, nullptr);
  TreeCore tree(IVec("t"), (*t)->context(), 10);
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    tree.publish_root(11, 12);
    second_done.store(true, std::memory_order_release);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second_done.load(std::memory_order_acquire))
      << "published over a root it did not start from";
  EXPECT_EQ(tree.root(), 10u);
  tree.publish_root(10, 11);
  second.join();
  EXPECT_EQ(tree.root(), 12u);
}

}  // namespace
}  // namespace dravo
