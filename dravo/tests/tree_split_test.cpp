/*
 * Checks node splitting first on nodes in memory, then on pages. split_halves cuts a node in two
 * and derives the separator, bounds and prefix lengths, and parent_split enters a right half in
 * its parent. The fixture tests run split_node, or the same steps by hand, against a page cache:
 * the right page is allocated, the left page is replaced by a version that links to it, and the
 * parent or a new root then takes it in. Page views are used under an epoch guard, which is
 * dropped before the results are read back.
 */
#include "tree_split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meta.hpp"
#include "prefix.hpp"
#include "support/tree_fixture.hpp"

namespace dravo {
namespace {

using test::full_keys;
using test::kb;
using test::node_at;
using test::put_node;

using test::leaf_of;

// 17 keys whose 9th and 10th (the last kept and the first moved) are the given pair.
std::vector<std::string> around(const std::string& last_left, const std::string& first_right) {
  std::vector<std::string> keys;
  // The fillers must keep the list sorted around the given pair: "\x01a" to "\x01h" sort below
  // even "\x01z", and "za" to "zg" sort above each first_right used here.
  for (int i = 0; i < 8; ++i) keys.push_back(std::string(1, '\x01') + char('a' + i));
  keys.push_back(last_left);
  keys.push_back(first_right);
  for (int i = 0; i < 7; ++i) keys.push_back("z" + std::string(1, char('a' + i)));
  return keys;
}

// The separator is cut just after the first byte where the two keys differ. "apple" and "apricot"
// share "ap", so "apr" is enough; "ab" is a whole prefix of "abc", so one more byte gives "abc".
TEST(SplitHalves, LeafSeparatorIsTheShortestHeadAboveTheLeftHalf) {
  struct Case {
    std::string last_left, first_right, split_point;
  } cases[] = {
      {"apple", "apricot", "apr"},
      {"ab", "abc", "abc"},
      {"\x01z", "b", "b"},
  };
  for (const auto& c : cases) {
    const auto keys = around(c.last_left, c.first_right);
    SplitHalves h = split_halves(leaf_of(keys, "", ""));
    EXPECT_EQ(h.split_point.to_string(), c.split_point) << c.last_left << " / " << c.first_right;
    EXPECT_EQ(h.left.len(), 9u);
    EXPECT_EQ(h.right.len(), 8u);
    // Both halves carry the same bound, exclusive on the left and inclusive on the right, so no
    // key falls between them.
    EXPECT_EQ(h.left.hi, h.split_point);
    EXPECT_EQ(h.right.lo, h.split_point);
    EXPECT_EQ(full_keys(h.left).back(), c.last_left);
    EXPECT_EQ(full_keys(h.right).front(), c.first_right);
  }
}

// With 257 children, 129 stay left and the right half starts at index 129, hence key a0129 and
// pointer 100 + 129 = 229. Stored keys lack the 5 bytes of "file:", but the split point is a full
// key. The bounds file:a and file:a0129 share 6 bytes, while file:a0129 and file:b still share 5.
TEST(SplitHalves, IndexNodeSplitsAtTheWholeFirstKeyOfItsRightHalf) {
  Node n;
  n.lo = IVec("file:a");
  n.hi = IVec("file:b");
  n.prefix_len = 5;
  Index idx;
  for (int i = 0; i < 257; ++i) {
    idx.keys.push_back(IVec(fmt::format("a{:04}", i)));
    idx.pointers.push_back(100 + static_cast<PageId>(i));
  }
  n.data = idx;
  SplitHalves h = split_halves(n);
  EXPECT_EQ(h.left.len(), 129u);
  EXPECT_EQ(h.right.len(), 128u);
  EXPECT_EQ(h.split_point.to_string(), "file:a0129");
  EXPECT_EQ(full_keys(h.right).front(), "file:a0129")
      << "the right half's first key stands for its lo";
  EXPECT_EQ(h.right.index().pointers.front(), 229u);
  EXPECT_EQ(h.right.prefix_len, 5u);
  EXPECT_EQ(h.left.prefix_len, 6u);
}

TEST(SplitHalves, PrefixLengthsFollowTheNewBounds) {
  // lo file:a, hi file:b, prefix "file:" split at file:am: the left half shares one more byte.
  std::vector<std::string> keys;
  // The last key kept is file:ai and the first moved is file:am0, so the separator stops at
  // file:am.
  for (int i = 0; i < 9; ++i) keys.push_back("file:a" + std::string(1, char('a' + i)));
  for (int i = 0; i < 8; ++i) keys.push_back("file:am" + std::to_string(i));
  Node n = leaf_of(keys, "file:a", "file:b", 5);
  SplitHalves h = split_halves(n);
  EXPECT_EQ(h.split_point.to_string(), "file:am");
  EXPECT_EQ(h.left.prefix_len, 6u);
  EXPECT_EQ(h.right.prefix_len, 5u);
  EXPECT_EQ(h.left.leaf().keys.front().to_string(), "a") << "stored without the longer prefix";
  EXPECT_EQ(full_keys(h.left), std::vector<std::string>(keys.begin(), keys.begin() + 9));
  EXPECT_EQ(full_keys(h.right), std::vector<std::string>(keys.begin() + 9, keys.end()));

  // The rightmost node of a level: no upper bound, so no prefix and no next on the right.
  Node last = leaf_of(keys, "file:a", "", 0);
  // The right half takes over the node's next, so it has to be empty here for the last check
  // below.
  last.next.reset();
  h = split_halves(last);
  EXPECT_EQ(h.right.prefix_len, 0u);
  EXPECT_TRUE(h.right.hi.empty());
  EXPECT_FALSE(h.right.next);

  // A shared head of 300 bytes is capped at 255.
  const std::string head(300, 'q');
  std::vector<std::string> long_keys;
  for (int i = 0; i < 17; ++i) long_keys.push_back(head + fmt::format("{:02}", i));
  // With 300 shared bytes and a cap of 255, each stored key keeps the other 45 head bytes plus its
  // two digits; full_keys must still give back the whole key.
  Node wide = leaf_of(long_keys, head + "00", head + "99", 255);
  h = split_halves(wide);
  EXPECT_EQ(h.left.prefix_len, 255u);
  EXPECT_EQ(h.right.prefix_len, 255u);
  EXPECT_EQ(full_keys(h.right), std::vector<std::string>(long_keys.begin() + 9, long_keys.end()));
}

// The child's key arrives in full and is stored without the parent's prefix, file:g as "g", with
// its pointer at the same index. A key already present returns false and leaves the node
// untouched, even for another page id, so a repeated attempt cannot add a second entry.
TEST(ParentSplit, EntersANewChildOnceInKeyOrder) {
  Node parent;
  parent.lo = IVec("file:a");
  parent.hi = IVec("file:z");
  parent.prefix_len = 5;
  parent.data = Index{{IVec("a"), IVec("m")}, {10, 20}};
  EXPECT_TRUE(parent_split(parent, kb("file:g"), 30));
  EXPECT_EQ(parent.index().keys, (std::vector<IVec>{IVec("a"), IVec("g"), IVec("m")}));
  EXPECT_EQ(parent.index().pointers, (std::vector<PageId>{10, 30, 20}));
  const Node before = parent;
  EXPECT_FALSE(parent_split(parent, kb("file:g"), 40)) << "already holds that key";
  EXPECT_EQ(parent, before);
}

class SplitNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t = test::open_test_tree();
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference t
    // without checking it.
    ASSERT_NE(t, nullptr);
  }
  std::unique_ptr<test::TestTree> t;
};

TEST_F(SplitNodeTest, SplittingTheRootPutsANewRootAboveIt) {
  auto& pc = t->pc();
  std::vector<std::string> keys;
  for (int i = 0; i < 17; ++i) keys.push_back(fmt::format("k{:02}", i));
  const PageId root = put_node(pc, leaf_of(keys, "", ""));
  {
    auto g = epoch::pin();
    // META has to name this page before the split, because installing a new root swaps META from
    // the old root's id to the new one and fails if META holds something else.
    ASSERT_TRUE(pc.cas_tree_root(IVec(kDefaultTreeName), (*t)->root(), root, g));
  }
  TreeCore tree(IVec(kDefaultTreeName), (*t)->context(), root);
  {
    auto g = epoch::pin();
    auto v = node_view_for_pid(tree, root, g);
    ASSERT_TRUE(v && *v);
    // No parent view is passed, since the node being split is the root itself.
    ASSERT_TRUE(split_node(tree, **v, std::nullopt, root, g));
  }
  ASSERT_NE(tree.root(), root);
  Node top = node_at(pc, tree.root());
  ASSERT_TRUE(top.is_index());
  Node left = node_at(pc, root);
  // The old root keeps its page id as the left child. Its key is empty, the lowest possible, so
  // searches below left.hi land there.
  EXPECT_EQ(top.index().keys, (std::vector<IVec>{IVec(), left.hi}));
  EXPECT_EQ(top.index().pointers, (std::vector<PageId>{root, *left.next}));
  EXPECT_EQ(top.prefix_len, 0u);
  EXPECT_TRUE(top.lo.empty() && top.hi.empty() && !top.next);
  EXPECT_EQ(left.len(), 9u);
  EXPECT_EQ(node_at(pc, *left.next).len(), 8u);
}

TEST_F(SplitNodeTest, TheLoserOfTwoSplittersFreesItsRightPage) {
  auto& pc = t->pc();
  const IVec name(kDefaultTreeName);
  // Seventeen inserts leave one overfull leaf, as the split waits for the next descent through it.
  for (int i = 0; i < 17; ++i) ASSERT_TRUE((*t)->insert(kb(fmt::format("k{:02}", i)), IVec("v")));
  const PageId root = (*t)->root();
  const PageId leaf = node_at(pc, root).index().pointers.front();
  {
    auto g = epoch::pin();
    auto parent = node_view_for_pid(**t, root, g);
    auto stale = node_view_for_pid(**t, leaf, g);
    ASSERT_TRUE(parent && *parent && stale && *stale);
    // Both splitters read the same version; the first one wins.
    ASSERT_TRUE(split_node(**t, **stale, *parent, root, g));
    // Read after the winner's split, so the difference counts just the page the loser allocates.
    const std::uint64_t next_before = pc.next_pid();
    // Losing is not an error: the leaf no longer matches the stale view, so the replacement is
    // refused, and the call still succeeds.
    ASSERT_TRUE(split_node(**t, **stale, *parent, root, g));
    EXPECT_EQ(pc.next_pid(), next_before + 1) << "the loser allocated one page";
  }
  // The guard's scope has ended by now; a page freed under a pin can be held back until the pin is
  // released.
  test::settle();
  EXPECT_EQ(pc.free_list()->size(), 1u) << "and gave it back";
  Node left = node_at(pc, leaf);
  EXPECT_EQ(left.len(), 9u);
  Node top = node_at(pc, root);
  EXPECT_EQ(top.index().pointers, (std::vector<PageId>{leaf, *left.next}));
  for (int i = 0; i < 17; ++i) {
    auto got = (*t)->get(kb(fmt::format("k{:02}", i)));
    ASSERT_TRUE(got && *got) << i;
  }
}

TEST_F(SplitNodeTest, ADescentEntersAChildItsParentMisses) {
  auto& pc = t->pc();
  for (int i = 0; i < 17; ++i) ASSERT_TRUE((*t)->insert(kb(fmt::format("k{:02}", i)), IVec("v")));
  const PageId root = (*t)->root();
  const PageId leaf = node_at(pc, root).index().pointers.front();
  {
    // Split the leaf as if the parent's update had been lost: state 3 of a split.
    auto g = epoch::pin();
    auto v = node_view_for_pid(**t, leaf, g);
    SplitHalves h = split_halves((*v)->node());
    // The right page comes first because the left half needs its id for next. Once the left half
    // is installed, readers can follow that link at once.
    auto right = pc.allocate_page(pagecache::Update(h.right), g);
    ASSERT_TRUE(right);
    h.left.next = right->first;
    ASSERT_TRUE(pc.replace_page(leaf, (*v)->node_view, h.left, g));
  }
  EXPECT_EQ(node_at(pc, root).index().pointers.size(), 1u);
  // The separator is k09, so k16 now lives in the right page, yet the parent still routes it to
  // the left leaf. The descent has to follow next to find it, and enters the missing child in the
  // parent on the way.
  auto got = (*t)->get(kb("k16"));
  ASSERT_TRUE(got && *got);
  const Node top = node_at(pc, root);
  EXPECT_EQ(top.index().pointers, (std::vector<PageId>{leaf, *node_at(pc, leaf).next}));
  EXPECT_EQ(top.index().keys.back(), node_at(pc, leaf).hi);
}

}  // namespace
}  // namespace dravo
