#include "tree.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "iter.hpp"
#include "meta.hpp"
#include "pagecache/recovery.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_fixture.hpp"
#include "tree_split.hpp"

namespace dravo {
namespace {

using test::kb;
using test::node_at;
using test::put_node;
using test::str;

std::string opt(const tl::expected<std::optional<IVec>, Error>& r) {
  if (!r) return "error: " + r.error().debug();
  return *r ? "Some(" + (*r)->to_string() + ")" : "None";
}

std::string key_n(int i) { return fmt::format("file:dir/{:05}", i); }

class TreeTest : public ::testing::Test {
 protected:
  void open(test::CacheOptions opts = {}) {
    t = test::open_test_tree(opts);
    ASSERT_NE(t, nullptr);
  }
  auto put(std::string_view k, std::string_view v) { return (*t)->insert(kb(k), IVec(v)); }
  auto get(std::string_view k) { return (*t)->get(kb(k)); }
  // The leaf level's pids, left to right.
  std::vector<PageId> leaves() {
    PageId pid = (*t)->root();
    for (Node n = node_at(t->pc(), pid); n.is_index(); n = node_at(t->pc(), pid))
      pid = n.index().pointers.front();
    std::vector<PageId> out;
    for (int i = 0; i < 10'000; ++i) {
      out.push_back(pid);
      Node n = node_at(t->pc(), pid);
      if (!n.next) break;
      pid = *n.next;
    }
    return out;
  }
  std::unique_ptr<test::TestTree> t;
};

TEST_F(TreeTest, NewTreeIsAnIndexRootOverOneEmptyLeaf) {
  open();
  Node root = node_at(t->pc(), (*t)->root());
  ASSERT_TRUE(root.is_index());
  EXPECT_EQ(root.index().keys, std::vector<IVec>{IVec()});
  Node leaf = node_at(t->pc(), root.index().pointers.at(0));
  EXPECT_EQ(leaf, Node{});
  EXPECT_EQ(opt(get("file:a")), "None");

  // The root is recorded in META, and asking again finds it instead of making a new tree.
  auto g = epoch::pin();
  auto again = load_or_create_tree_root(t->pc(), IVec(kDefaultTreeName), g);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (*t)->root());
  auto meta = t->pc().get_meta(g);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->read->update->as_meta().get_root(IVec(kDefaultTreeName)), (*t)->root());
}

TEST_F(TreeTest, InsertReturnsThePreviousValueAndWritesNothingForAnEqualOne) {
  open();
  const PageId leaf = node_at(t->pc(), (*t)->root()).index().pointers.at(0);
  auto fragments = [&] {
    auto g = epoch::pin();
    return (*t->pc().get_page(leaf, g))->read->cache_infos.size();
  };
  const std::size_t before = fragments();

  EXPECT_EQ(opt(put("file:a", "1")), "None");
  EXPECT_EQ(fragments(), before + 1);
  EXPECT_EQ(opt(put("file:a", "1")), "Some(1)");
  EXPECT_EQ(fragments(), before + 1) << "an equal value is not written again";
  EXPECT_EQ(opt(put("file:a", "2")), "Some(1)");
  EXPECT_EQ(fragments(), before + 2);
  EXPECT_EQ(opt(get("file:a")), "Some(2)");
  EXPECT_EQ(opt(get("file:")), "None") << "a proper prefix of a stored key is another key";
}

TEST_F(TreeTest, SeventeenKeysWaitForTheNextDescentToSplit) {
  open();
  for (int i = 0; i < 17; ++i) ASSERT_EQ(opt(put(key_n(i), "v")), "None");
  auto ls = leaves();
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(node_at(t->pc(), ls[0]).len(), 17u);

  // The next descent through the leaf splits it 9/8 and still finds the key.
  EXPECT_EQ(opt(get(key_n(16))), "Some(v)");
  ls = leaves();
  ASSERT_EQ(ls.size(), 2u);
  Node left = node_at(t->pc(), ls[0]);
  Node right = node_at(t->pc(), ls[1]);
  EXPECT_EQ(left.len(), 9u);
  EXPECT_EQ(right.len(), 8u);
  EXPECT_EQ(left.hi, right.lo);
  EXPECT_EQ(left.next, ls[1]);
  // The parent received the right half.
  Node root = node_at(t->pc(), (*t)->root());
  EXPECT_EQ(root.index().pointers, ls);
  EXPECT_EQ(root.index().keys.at(1), right.lo);
}

TEST_F(TreeTest, AKeyEqualToHiBelongsToTheRightSibling) {
  open();
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(put(key_n(i), "v"));
  ASSERT_TRUE(get(key_n(0)));  // splits
  auto ls = leaves();
  ASSERT_EQ(ls.size(), 2u);
  // The keys differ in their last byte only, so the separator is the right half's first key.
  const std::string hi = node_at(t->pc(), ls[0]).hi.to_string();
  ASSERT_EQ(hi, key_n(9));
  ASSERT_EQ(opt(put(hi, "at-hi")), "Some(v)");
  const Node right = node_at(t->pc(), ls[1]);
  EXPECT_EQ(test::full_keys(right).front(), hi);
  EXPECT_EQ(right.leaf().values.front().to_string(), "at-hi");
  EXPECT_EQ(node_at(t->pc(), ls[0]).len(), 9u);
}

TEST_F(TreeTest, DescentWalksRightFromASplitRootAndHoistsIt) {
  open();
  // A root whose split has installed its left half only: R -> R2 along the top level.
  auto& pc = t->pc();
  Node l1 = test::leaf_node({{"a", "1"}});
  l1.hi = IVec("m");
  Node l2 = test::leaf_node({{"m", "2"}, {"x", "3"}});
  l2.lo = IVec("m");
  const PageId p2 = put_node(pc, l2);
  l1.next = p2;
  const PageId p1 = put_node(pc, l1);
  Node r2;
  r2.lo = IVec("m");
  r2.data = Index{{IVec("m")}, {p2}};
  const PageId pr2 = put_node(pc, r2);
  Node r;
  r.hi = IVec("m");
  r.next = pr2;
  r.data = Index{{IVec()}, {p1}};
  const PageId pr = put_node(pc, r);
  {
    auto g = epoch::pin();
    ASSERT_TRUE(pc.cas_tree_root(IVec(kDefaultTreeName), (*t)->root(), pr, g));
  }
  auto tree = std::make_shared<TreeCore>(IVec(kDefaultTreeName), (*t)->context(), pr);

  EXPECT_EQ(opt(tree->get(kb("x"))), "Some(3)");
  const PageId hoisted = tree->root();
  ASSERT_NE(hoisted, pr);
  {
    auto g = epoch::pin();
    auto meta = pc.get_meta(g);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->read->update->as_meta().get_root(IVec(kDefaultTreeName)), hoisted);
  }
  // The old root keeps its page id as the first node of the level below. (The tiny right half
  // is then merged back into it by the same descent, which this layout cannot avoid.)
  EXPECT_EQ(node_at(pc, hoisted).index().pointers.front(), pr);
  EXPECT_EQ(opt(tree->get(kb("a"))), "Some(1)");

  // A thread that raced on the same hoist finds META moved on: it frees its new root page and
  // goes on along the top level.
  auto late = std::make_shared<TreeCore>(IVec(kDefaultTreeName), (*t)->context(), pr);
  const std::uint64_t next_before = pc.next_pid();
  {
    auto g = epoch::pin();
    auto lost = root_hoist(*late, pr, pr2, IVec("m"), g);
    ASSERT_TRUE(lost);
    EXPECT_FALSE(*lost);
  }
  EXPECT_EQ(late->root(), pr) << "a lost hoist publishes nothing";
  test::settle();
  EXPECT_EQ(pc.next_pid(), next_before + 1);
  auto g = epoch::pin();
  auto reuse = pc.allocate_page(pagecache::Update(Node{}), g);
  ASSERT_TRUE(reuse);
  EXPECT_EQ(reuse->first, next_before) << "the loser's page id went back to the free list";
}

TEST_F(TreeTest, AFullIndexRootSplitsAndTheTreeGrowsALevel) {
  open({.segment_size = 8192});
  // Ascending inserts leave leaves of 9 keys: 3,000 keys need more leaves than a root may point to.
  constexpr int kKeys = 3000;
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(opt(put(key_n(i), std::to_string(i))), "None") << i;
  for (int i = 0; i < kKeys; i += 7)
    ASSERT_EQ(opt(get(key_n(i))), "Some(" + std::to_string(i) + ")") << i;

  Node root = node_at(t->pc(), (*t)->root());
  ASSERT_TRUE(root.is_index());
  ASSERT_EQ(root.index().keys.front(), IVec());
  Node below = node_at(t->pc(), root.index().pointers.front());
  ASSERT_TRUE(below.is_index()) << "three levels";
  EXPECT_TRUE(node_at(t->pc(), below.index().pointers.front()).is_leaf());
  for (PageId child : root.index().pointers) {
    const Node n = node_at(t->pc(), child);
    EXPECT_LE(n.len(), kIndexSplitAbove + 1);
    EXPECT_GE(n.len(), kIndexMergeBelow);
  }
  const auto all = test::leaf_level(*t);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(all.begin()->first, key_n(0));
}

TEST_F(TreeTest, DroppedTreeReportsCollectionNotFound) {
  open();
  TreeCore gone(IVec("gone"), (*t)->context(), kDroppedTreeRoot);
  auto r = gone.get(kb("a"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::CollectionNotFound));
}

TEST_F(TreeTest, DebugPrintsEveryLevel) {
  open();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(put(key_n(i), "v"));
  ASSERT_TRUE(get(key_n(39)));
  const std::string text = (*t)->debug();
  EXPECT_EQ(text.rfind("Tree: \n\tPageCache { max: ", 0), 0u) << text;
  EXPECT_NE(text.find("\tlevel 0:\n\t\t"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\tlevel 1:\n"), std::string::npos) << text;
}

// Random inserts, overwrites, gets, prefix scans and flushes against std::map, with nodes small
// enough to split often, tiny segments (buffer rolls, values in blob files) and a cache so small
// that nearly every access pages out and the next read pulls the page back from the log.
TEST_F(TreeTest, AgreesWithAnOrderedMapUnderSplitsBlobsAndPageOut) {
  open({.segment_size = 2048, .cache_capacity = 256});
  std::mt19937 rng(20261216);
  std::map<std::string, std::string> model;
  auto random_key = [&] {
    static const char* heads[] = {"file:", "file:a/", "file:a/b/c/", "filez", "", "file:\xff"};
    std::string k = heads[rng() % 6];
    const int len = static_cast<int>(rng() % 30);
    for (int i = 0; i < len; ++i) k += static_cast<char>('a' + rng() % 4);
    return k;
  };
  for (int step = 0; step < 4000; ++step) {
    const unsigned op = rng() % 10;
    const std::string k = random_key();
    if (op < 6) {
      const std::size_t vlen = rng() % 8 == 0 ? 700 : rng() % 40;
      const std::string v(vlen, static_cast<char>('A' + step % 26));
      auto r = put(k, v);
      auto it = model.find(k);
      ASSERT_EQ(opt(r), it == model.end() ? "None" : "Some(" + it->second + ")") << step;
      model[k] = v;
    } else if (op < 8) {
      auto it = model.find(k);
      ASSERT_EQ(opt(get(k)), it == model.end() ? "None" : "Some(" + it->second + ")") << step;
    } else if (op < 9) {
      const std::string prefix = k.substr(0, rng() % (k.size() + 1));
      IterCore it = scan_prefix(t->tree, kb(prefix));
      std::vector<std::pair<std::string, std::string>> got;
      for (int i = 0; i < 100'000; ++i) {
        auto item = it.next();
        ASSERT_TRUE(item) << item.error().debug();
        if (!*item) break;
        got.emplace_back(str((*item)->first), str((*item)->second));
      }
      std::vector<std::pair<std::string, std::string>> want;
      for (auto m = model.lower_bound(prefix);
           m != model.end() && m->first.compare(0, prefix.size(), prefix) == 0; ++m) {
        want.emplace_back(*m);
      }
      ASSERT_EQ(got, want) << "prefix '" << prefix << "' at step " << step;
    } else {
      ASSERT_TRUE((*t)->flush());
    }
  }
  EXPECT_EQ(test::leaf_level(*t), model);
  EXPECT_GT(leaves().size(), 20u) << "the workload was meant to split";
}

// The same tree reopened from its folder between rounds: every page starts paged out, so each
// descent, split and merge reads its nodes back from the log and blob files.
TEST(TreeReopen, AgreesWithAnOrderedMapAcrossReopens) {
  const base::TempDir dir = test::make_temp_dir();
  auto config = std::make_shared<Inner>();
  config->segment_size = 4096;
  config->cache_capacity = 1 << 12;
  config->path = dir.path();
  ASSERT_TRUE(io::current().create_dir_all(dir.path() / "blobs"));
  std::map<std::string, std::string> model;
  std::mt19937 rng(99);
  for (int round = 0; round < 5; ++round) {
    auto file = io::current().open(dir.path() / "db", io::OpenOptions::read_write_create());
    ASSERT_TRUE(file);
    std::shared_ptr<io::File> db(std::move(*file));
    auto pc = pagecache::start_pagecache(config, db);
    ASSERT_TRUE(pc) << pc.error().debug();
    const IVec name(kDefaultTreeName);
    PageId root = 0;
    {
      auto g = epoch::pin();
      auto r = load_or_create_tree_root(**pc, name, g);
      ASSERT_TRUE(r) << r.error().debug();
      root = *r;
    }
    auto tree =
        std::make_shared<TreeCore>(name, Context{RunningConfig{config, db}, nullptr, *pc}, root);
    pc->reset();
    EXPECT_EQ(test::leaf_level_of(*tree), model) << "round " << round;
    for (int step = 0; step < 700; ++step) {
      const std::string k = fmt::format("file:{}/{}", rng() % 7, rng() % 60);
      const unsigned op = rng() % 10;
      auto it = model.find(k);
      const std::string want = it == model.end() ? "None" : "Some(" + it->second + ")";
      if (op < 6) {
        const std::string v(rng() % 2 ? 5 : 150, static_cast<char>('a' + step % 26));
        ASSERT_EQ(opt(tree->insert(kb(k), IVec(v))), want) << round << "/" << step;
        model[k] = v;
      } else if (op < 8) {
        ASSERT_EQ(opt(tree->remove_for_tests(kb(k))), want) << round << "/" << step;
        model.erase(k);
      } else {
        ASSERT_EQ(opt(tree->get(kb(k))), want) << round << "/" << step;
      }
    }
    ASSERT_TRUE(tree->flush());
  }
  EXPECT_FALSE(std::filesystem::is_empty(dir.path() / "blobs"))
      << "large nodes were meant to live in blob files";
}

}  // namespace
}  // namespace dravo
