#include "tree_merge.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "meta.hpp"
#include "support/tree_fixture.hpp"

namespace dravo {
namespace {

using test::full_keys;
using test::kb;
using test::node_at;
using test::put_node;

using Keys = std::vector<std::string>;

using test::leaf_of;

TEST(MergeNodes, TakesOverTheChildsKeysBoundAndNext) {
  // The common head shrinks from 6 bytes (file:a) to 5 (file:): left keys gain a byte back.
  Node left = leaf_of({"file:aa", "file:ab"}, "file:a", "file:am", 6);
  left.next = 7;
  Node child = leaf_of({"file:am", "file:b"}, "file:am", "file:c", 5);
  child.next = 9;
  Node merged = merge_nodes(left, child);
  EXPECT_EQ(merged.prefix_len, 5u);
  EXPECT_EQ(merged.leaf().keys.front().to_string(), "aa");
  EXPECT_EQ(full_keys(merged), (Keys{"file:aa", "file:ab", "file:am", "file:b"}));
  EXPECT_EQ(merged.leaf().values.back().to_string(), "vfile:b");
  EXPECT_EQ(merged.lo, left.lo);
  EXPECT_EQ(merged.hi, child.hi);
  EXPECT_EQ(merged.next, std::optional<PageId>(9));

  // Index nodes carry their pointers along; an open upper bound leaves no prefix.
  Node li;
  li.lo = IVec("k");
  li.hi = IVec("m");
  li.data = Index{{IVec("k")}, {3}};
  Node ci;
  ci.lo = IVec("m");
  ci.data = Index{{IVec("m"), IVec("p")}, {4, 5}};
  Node mi = merge_nodes(li, ci);
  EXPECT_EQ(mi.index().pointers, (std::vector<PageId>{3, 4, 5}));
  EXPECT_EQ(full_keys(mi), (Keys{"k", "m", "p"}));
  EXPECT_TRUE(mi.hi.empty());
  EXPECT_EQ(mi.prefix_len, 0u);
}

// A root index over three leaves A ['', f), B [f, m), C [m, ..).
class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t = test::open_test_tree();
    ASSERT_NE(t, nullptr);
  }
  void layout(const Keys& a, const Keys& b, const Keys& c) {
    auto& pc = t->pc();
    C = put_node(pc, leaf_of(c, "m", ""));
    Node nb = leaf_of(b, "f", "m");
    nb.next = C;
    B = put_node(pc, nb);
    Node na = leaf_of(a, "", "f");
    na.next = B;
    A = put_node(pc, na);
    Node root;
    root.data = Index{{IVec(), IVec("f"), IVec("m")}, {A, B, C}};
    P = put_node(pc, root);
    use_root(P);
  }
  void use_root(PageId root) {
    auto g = epoch::pin();
    ASSERT_TRUE(
        t->pc().cas_tree_root(IVec(kDefaultTreeName), tree ? tree->root() : (*t)->root(), root, g));
    tree = std::make_shared<TreeCore>(IVec(kDefaultTreeName), (*t)->context(), root);
  }
  // Links the intention naming child to the parent, as the descent does, and returns nothing;
  // merges then run from views read afterwards.
  void intend(PageId parent, PageId child) {
    auto g = epoch::pin();
    auto v = t->pc().get_page(parent, g);
    ASSERT_TRUE(v && *v);
    auto r = t->pc().link_page(parent, **v, Link(Link::ParentMergeIntention{child}), g);
    ASSERT_TRUE(r && pagecache::cas_won(*r));
  }
  tl::expected<void, Error> merge(PageId parent, PageId child) {
    auto g = epoch::pin();
    auto v = t->pc().get_page(parent, g);
    EXPECT_TRUE(v && *v);
    View view{**v, parent};
    return merge_into_left_sibling(*tree, view, child, g);
  }
  bool freed(PageId pid) {
    auto g = epoch::pin();
    auto v = t->pc().get_page(pid, g);
    return v && !*v;
  }
  std::unique_ptr<test::TestTree> t;
  std::shared_ptr<TreeCore> tree;
  PageId A = 0, B = 0, C = 0, P = 0;
};

TEST_F(MergeTest, AnUnderfullSecondChildIsMergedIntoTheFirst) {
  layout({"a", "b", "c", "d"}, {"f", "g", "h", "i"}, {"m", "n", "o", "p"});
  ASSERT_TRUE(tree->remove_for_tests(kb("i")));  // B drops to 3 keys
  EXPECT_EQ(node_at(t->pc(), B).len(), 3u) << "the removal itself does not merge";

  auto got = tree->get(kb("g"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->to_string(), "vg");

  Node a = node_at(t->pc(), A);
  EXPECT_EQ(full_keys(a), (Keys{"a", "b", "c", "d", "f", "g", "h"}));
  EXPECT_EQ(a.hi.to_string(), "m");
  EXPECT_EQ(a.next, std::optional<PageId>(C));
  Node p = node_at(t->pc(), P);
  EXPECT_EQ(p.index().keys, (std::vector<IVec>{IVec(), IVec("m")}));
  EXPECT_EQ(p.index().pointers, (std::vector<PageId>{A, C}));
  EXPECT_FALSE(p.merging_child);
  EXPECT_TRUE(freed(B));
  test::settle();
  EXPECT_EQ(t->pc().free_list()->snapshot(), std::vector<PageId>{B});
}

TEST_F(MergeTest, TheLeftmostChildIsNeverMerged) {
  layout({"a", "b", "c"}, {"f", "g", "h", "i"}, {"m", "n", "o", "p"});
  ASSERT_TRUE(tree->get(kb("a")));
  EXPECT_EQ(node_at(t->pc(), P).index().pointers, (std::vector<PageId>{A, B, C}));
  EXPECT_FALSE(node_at(t->pc(), P).merging_child);
}

TEST_F(MergeTest, AnInsertIntoACappedChildLandsInItsLeftSibling) {
  layout({"a", "b", "c", "d"}, {"f", "g", "h"}, {"m", "n", "o", "p"});
  intend(P, B);
  {
    auto g = epoch::pin();
    auto v = t->pc().get_page(B, g);
    ASSERT_TRUE(t->pc().link_page(B, **v, Link(Link::ChildMergeCap{}), g));
  }
  ASSERT_TRUE(tree->insert(kb("gg"), IVec("new")));
  Node a = node_at(t->pc(), A);
  EXPECT_EQ(full_keys(a), (Keys{"a", "b", "c", "d", "f", "g", "gg", "h"}));
  EXPECT_TRUE(freed(B));
}

TEST_F(MergeTest, AFreedCandidateSendsTheSearchFurtherLeft) {
  layout({"a", "b", "c", "d"}, {"f", "g", "h", "i"}, {"m", "n", "o"});
  // B was merged into A already; the parent still names it before C.
  {
    auto g = epoch::pin();
    auto va = t->pc().get_page(A, g);
    auto vb = t->pc().get_page(B, g);
    Node a = merge_nodes(pagecache::page_view_as_node(**va), pagecache::page_view_as_node(**vb));
    ASSERT_TRUE(t->pc().replace_page(A, **va, a, g));
    auto f = t->pc().free_page(B, **vb, g);
    ASSERT_TRUE(f && std::holds_alternative<pagecache::PageView>(*f));
  }
  intend(P, C);
  ASSERT_TRUE(merge(P, C));
  Node a = node_at(t->pc(), A);
  EXPECT_EQ(full_keys(a), (Keys{"a", "b", "c", "d", "f", "g", "h", "i", "m", "n", "o"}));
  EXPECT_TRUE(a.hi.empty());
  EXPECT_FALSE(a.next);
  EXPECT_EQ(node_at(t->pc(), P).index().pointers, (std::vector<PageId>{A, B}));
}

TEST_F(MergeTest, NoCandidateLeftMeansTheMergeWasDone) {
  layout({"a"}, {"f"}, {"m"});
  // A parent whose every candidate left of the child is gone.
  auto& pc = t->pc();
  const PageId G = put_node(pc, leaf_of({"x"}, "", "m"));
  Node parent;
  parent.data = Index{{IVec(), IVec("m")}, {G, C}};
  parent.merging_child = C;
  const PageId Q = put_node(pc, parent);
  {
    auto g = epoch::pin();
    auto v = pc.get_page(G, g);
    ASSERT_TRUE(pc.free_page(G, **v, g));
  }
  const Node c_before = node_at(pc, C);
  ASSERT_TRUE(merge(Q, C));
  EXPECT_EQ(full_keys(node_at(pc, C)), full_keys(c_before));
  EXPECT_TRUE(node_at(pc, C).merging) << "only the cap was written";
  EXPECT_EQ(node_at(pc, Q).merging_child, std::optional<PageId>(C)) << "nothing confirmed";
}

TEST_F(MergeTest, ACandidateSplitMeanwhileIsFollowedAlongNext) {
  // The parent knows A and C only; A was split into A and A2 and A2 leads to C.
  auto& pc = t->pc();
  C = put_node(pc, leaf_of({"m", "n"}, "m", ""));
  Node a2 = leaf_of({"f", "g", "h", "i"}, "f", "m");
  a2.next = C;
  const PageId A2 = put_node(pc, a2);
  Node a = leaf_of({"a", "b", "c", "d"}, "", "f");
  a.next = A2;
  A = put_node(pc, a);
  Node root;
  root.data = Index{{IVec(), IVec("m")}, {A, C}};
  P = put_node(pc, root);
  use_root(P);
  intend(P, C);
  ASSERT_TRUE(merge(P, C));
  EXPECT_EQ(full_keys(node_at(pc, A2)), (Keys{"f", "g", "h", "i", "m", "n"}));
  EXPECT_EQ(full_keys(node_at(pc, A)), (Keys{"a", "b", "c", "d"}));
  EXPECT_EQ(node_at(pc, P).index().pointers, (std::vector<PageId>{A}));
  EXPECT_TRUE(freed(C));
}

TEST_F(MergeTest, ALaterMergerRecognisesTheStepsAlreadyDone) {
  layout({"a", "b", "c", "d"}, {"f", "g", "h"}, {"m", "n", "o", "p"});
  auto& pc = t->pc();
  // A first merger stopped after the absorb: intention, cap and merged left sibling are in place.
  intend(P, B);
  {
    auto g = epoch::pin();
    auto vb = pc.get_page(B, g);
    auto capped = pc.link_page(B, **vb, Link(Link::ChildMergeCap{}), g);
    ASSERT_TRUE(capped && pagecache::cas_won(*capped));
    auto va = pc.get_page(A, g);
    Node merged = merge_nodes(pagecache::page_view_as_node(**va),
                              pagecache::page_view_as_node(std::get<pagecache::PageView>(*capped)));
    ASSERT_TRUE(pc.replace_page(A, **va, merged, g));
  }
  auto g = epoch::pin();
  auto stale = pc.get_page(P, g);  // still names B
  ASSERT_TRUE(stale && *stale);
  ASSERT_TRUE(merge(P, B));
  EXPECT_EQ(full_keys(node_at(pc, A)), (Keys{"a", "b", "c", "d", "f", "g", "h"}))
      << "absorbed once";
  EXPECT_EQ(node_at(pc, P).index().pointers, (std::vector<PageId>{A, C}));
  EXPECT_TRUE(freed(B));

  // One more merger with a view from before the confirmation finds the child gone.
  ASSERT_TRUE(merge_into_left_sibling(*tree, View{**stale, P}, B, g));
  EXPECT_EQ(node_at(pc, P).index().pointers, (std::vector<PageId>{A, C}));
}

// Grow a three-level tree, then remove most keys at random with inserts in between: leaves and
// index nodes fall below their thresholds and merge while the tree must keep agreeing with a map.
TEST(MergeModel, AgreesWithAnOrderedMapWhileNodesMerge) {
  auto t = test::open_test_tree({.segment_size = 8192, .cache_capacity = 1 << 16});
  ASSERT_NE(t, nullptr);
  std::map<std::string, std::string> model;
  auto key = [](int i) { return fmt::format("file:a/{:05}", i); };
  constexpr int kKeys = 3000;
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_TRUE((*t)->insert(kb(key(i)), IVec(std::to_string(i))));
    model[key(i)] = std::to_string(i);
  }
  auto level_one = [&] { return test::node_at(t->pc(), (*t)->root()).index().pointers.size(); };
  ASSERT_GE(level_one(), 2u) << "the root has index children";
  std::mt19937 rng(7);
  for (int step = 0; step < 9000; ++step) {
    const std::string k = key(static_cast<int>(rng() % kKeys));
    const unsigned op = rng() % 10;
    auto it = model.find(k);
    const std::string want = it == model.end() ? "None" : "Some(" + it->second + ")";
    if (op < 9) {
      auto r = (*t)->remove_for_tests(kb(k));
      ASSERT_TRUE(r) << r.error().debug();
      ASSERT_EQ(*r ? "Some(" + (*r)->to_string() + ")" : "None", want) << step;
      model.erase(k);
    } else if (step % 2 == 0) {
      ASSERT_TRUE((*t)->insert(kb(k), IVec("again")));
      model[k] = "again";
    } else {
      auto r = (*t)->get(kb(k));
      ASSERT_TRUE(r) << r.error().debug();
      ASSERT_EQ(*r ? "Some(" + (*r)->to_string() + ")" : "None", want) << step;
    }
  }
  // Gets repair what removals left underfull, then the leaf level must hold the model exactly.
  for (const auto& [k, v] : model) {
    auto r = (*t)->get(kb(k));
    ASSERT_TRUE(r && *r) << k;
    ASSERT_EQ((*r)->to_string(), v);
  }
  EXPECT_EQ(test::leaf_level(*t), model);
  EXPECT_EQ(level_one(), 1u) << "an index node merged into its left sibling";
  test::settle();
  EXPECT_GT(t->pc().free_list()->size(), 100u) << "merged pages were given back";
}

}  // namespace
}  // namespace dravo
