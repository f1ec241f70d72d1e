/*
 * Checks range iteration by filling a fresh test tree, walking it with an IterCore and comparing
 * the keys that come back with a list worked out in the test. The fixture's put stores each key
 * under the value "v" plus the key, and drain relies on that to show that values stay paired with
 * their keys. Two later tests change the tree between calls of next(), and so pin what an iterator
 * returns once it holds a copy of a leaf that the tree has since moved on from.
 */
#include "iter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/tree_fixture.hpp"

namespace dravo {
namespace {

using test::kb;
using test::str;

using Keys = std::vector<std::string>;

class IterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t = test::open_test_tree();
    ASSERT_NE(t, nullptr);
  }
  void put(const Keys& keys) {
    // A failed ASSERT leaves only this helper, so the calling test still runs on with the keys
    // stored so far.
    for (const auto& k : keys) ASSERT_TRUE((*t)->insert(kb(k), IVec("v" + k)));
  }
  // Keys returned until the end, then checks that the end repeats.
  Keys drain(IterCore& it) {
    Keys out;
    // The cap turns an iterator that never ends into a failed test instead of a hang.
    for (int i = 0; i < 100'000; ++i) {
      auto item = it.next();
      EXPECT_TRUE(item) << item.error().debug();
      // An empty outer value is an error and an empty inner one is the normal end; both stop the
      // loop, but only the error fails the check above.
      if (!item || !*item) break;
      EXPECT_EQ(str((*item)->second), "v" + str((*item)->first));
      out.push_back(str((*item)->first));
    }
    for (int i = 0; i < 2; ++i) {
      auto again = it.next();
      EXPECT_TRUE(again && !*again) << "the end repeats";
    }
    return out;
  }
  Keys scan(std::string_view prefix) {
    IterCore it = scan_prefix(t->tree, kb(prefix));
    return drain(it);
  }
  std::unique_ptr<test::TestTree> t;
};

TEST_F(IterTest, PrefixScanReturnsItsRangeInOrder) {
  EXPECT_EQ(scan("file:"), Keys{}) << "empty tree";
  // The keys go in unsorted, so the order of the results has to come from the tree. The byte ';'
  // directly follows ':', which makes "file;" the first possible key past the "file:" range.
  put({"filez", "file:b", "file;", "file", "file:a", "file:", "fild"});
  struct Case {
    std::string prefix;
    Keys want;
  } cases[] = {
      {"file:", {"file:", "file:a", "file:b"}},  // the prefix itself comes first; "file;" is out
      {"file:a", {"file:a"}},
      {"nothing", {}},
      {"", {"fild", "file", "file:", "file:a", "file:b", "file;", "filez"}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.prefix), c.want) << "prefix '" << c.prefix << "'";
}

TEST_F(IterTest, PrefixEndingInFFHasTheNextPrefixAsBound) {
  // A last byte of 0xFF cannot be raised, so the upper bound has to come from the byte before it:
  // the range of "a\xff" ends at "b". For "\xff" alone there is no such byte, and the scan runs to
  // the end of the tree.
  put({"a\xff", "a\xff\xff", "a\xff\x01", "b", "\xff\xff"});
  EXPECT_EQ(scan("a\xff"), (Keys{"a\xff", "a\xff\x01", "a\xff\xff"}));
  EXPECT_EQ(scan("\xff"), (Keys{"\xff\xff"}));
}

TEST_F(IterTest, ScanCrossesLeavesAndSeesEachKeyOnce) {
  Keys keys;
  // Padding to four digits makes byte order equal number order, so keys can serve as the expected
  // result without sorting.
  for (int i = 0; i < 300; ++i) keys.push_back(fmt::format("file:{:04}", i));
  put(keys);
  // These two sort just below and just above the "file:" range and must stay out of it.
  put({"fila", "filez"});
  EXPECT_EQ(scan("file:"), keys);
}

TEST_F(IterTest, UpperBoundStopsTheCopyOfWhicheverLeafHoldsIt) {
  // A long shared head gives the leaves prefixes. Bounds land on every key and between keys, in
  // the middle and at the edges of leaves; some are shorter than a leaf's prefix.
  Keys keys;
  // The keys run from 0000 to 0357 in steps of 3, so of the bounds added below, 0003 hits a key
  // while 0004 and 0005 fall between two.
  for (int i = 0; i < 120; ++i) keys.push_back(fmt::format("file:/home/user/docs/{:04}", i * 3));
  put(keys);
  // The short bounds select by plain byte order. With ".../01", for example, the keys 0000 to 0099
  // are below the bound and 0102 is above it, which leaves 34 keys. The bound ending in "docs/"
  // admits none and the one ending in "/e" admits all.
  Keys bounds = {"file:/home/user/docs/0", "file:/home/user/docs/01", "file:/home/user/docs/02",
                 "file:/home/user/docs/", "file:/home/user/e"};
  for (int i = 0; i < 360; ++i) bounds.push_back(fmt::format("file:/home/user/docs/{:04}", i));
  for (const auto& b : bounds) {
    // The two kinds differ only where the bound equals a stored key.
    for (const bool included : {true, false}) {
      Keys want;
      std::copy_if(keys.begin(), keys.end(), std::back_inserter(want),
                   [&](const std::string& k) { return included ? k <= b : k < b; });
      IterCore it(t->tree, Bound::unbounded(),
                  included ? Bound::included(IVec(b)) : Bound::excluded(IVec(b)));
      EXPECT_EQ(drain(it), want) << b << (included ? " included" : " excluded");
    }
  }
}

TEST_F(IterTest, ServesACopyOfOneLeafThenSeeksFromItsHi) {
  Keys evens;
  for (int i = 0; i < 100; i += 2) evens.push_back(fmt::format("file:{:04}", i));
  put(evens);
  IterCore it = scan_prefix(t->tree, kb("file:"));
  auto first = it.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(str((*first)->first), evens[0]);

  // Following the first pointer at each level reaches the leftmost leaf, which is the one the scan
  // has just read its first key from.
  PageId pid = (*t)->root();
  Node node = test::node_at(t->pc(), pid);
  while (node.is_index()) node = test::node_at(t->pc(), node.index().pointers.front());
  // The hi is saved before the next inserts, because a split would give the leaf a lower one.
  const std::string copy_hi = node.hi.to_string();
  ASSERT_FALSE(copy_hi.empty()) << "the keys were meant to fill several leaves";

  // Keys inserted now split leaves. Those inside the copied leaf's range are not seen; the
  // others are, once the seek from the copy's hi finds the leaves that cover them now.
  Keys odds;
  for (int i = 1; i < 100; i += 2) odds.push_back(fmt::format("file:{:04}", i));
  put(odds);
  // The first even key was already taken by the call to next() above.
  Keys want(evens.begin() + 1, evens.end());
  for (const auto& k : odds) {
    // If the copy ended at file:0040, file:0039 would not be expected but file:0041 would.
    if (k >= copy_hi) want.push_back(k);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(drain(it), want);
}

TEST_F(IterTest, RightSiblingMergedAwayAfterTheCopyIsSoughtAgain) {
  Keys keys;
  for (int i = 0; i < 100; ++i) keys.push_back(fmt::format("file:{:04}", i));
  put(keys);
  IterCore it = scan_prefix(t->tree, kb("file:"));
  auto first = it.next();
  ASSERT_TRUE(first && *first);

  Node copied = test::node_at(t->pc(), (*t)->root());
  while (copied.is_index()) copied = test::node_at(t->pc(), copied.index().pointers.front());
  ASSERT_TRUE(copied.next) << "the keys were meant to fill several leaves";
  const PageId sibling = *copied.next;
  const Keys gone = test::full_keys(test::node_at(t->pc(), sibling));
  // At least two keys are needed, so that one can be removed while the last one stays to be found.
  ASSERT_GT(gone.size(), 1u);

  // All but the sibling's last key go; a descent then merges what is left into the copied leaf,
  // so the sibling's page no longer starts where the copy ends.
  for (std::size_t i = 0; i + 1 < gone.size(); ++i)
    ASSERT_TRUE(t->tree->remove_for_tests(kb(gone[i])));
  ASSERT_TRUE(t->tree->get(kb(gone.back())));
  test::settle();
  {
    Guard g = epoch::pin();
    auto page = t->pc().get_page(sibling, g);
    ASSERT_TRUE(page);
    // Either outcome proves the merge: the page is gone, or it now starts somewhere other than the
    // hi of the node read earlier.
    ASSERT_TRUE(!*page || (**page).page().update->as_node().lo.to_string() != copied.hi.to_string())
        << "the sibling was meant to be merged away";
  }

  Keys want;
  // The first key was already returned, and the keys from gone.front() up to but not including
  // gone.back() were removed. The survivor gone.back() must still appear, although it now lives in
  // a leaf whose older copy the iterator is reading.
  for (const auto& k : keys)
    if (k != keys.front() && (k >= gone.back() || k < gone.front())) want.push_back(k);
  EXPECT_EQ(drain(it), want);
}

TEST_F(IterTest, BoundsOfEveryKind) {
  put({"a", "b", "c", "d"});
  struct Case {
    Bound lo, hi;
    Keys want;
  } cases[] = {
      {Bound::included(IVec("b")), Bound::included(IVec("c")), {"b", "c"}},
      {Bound::excluded(IVec("b")), Bound::excluded(IVec("d")), {"c"}},
      {Bound::unbounded(), Bound::excluded(IVec("c")), {"a", "b"}},
      {Bound::included(IVec("c")), Bound::unbounded(), {"c", "d"}},
      {Bound::included(IVec("d")), Bound::included(IVec("b")), {}},
  };
  // The last case has its lower bound above its upper one and must give an empty result, not an
  // error.
  for (auto& c : cases) {
    const std::string label = c.lo.debug() + ".." + c.hi.debug();
    IterCore it(t->tree, c.lo, c.hi);
    EXPECT_EQ(drain(it), c.want) << label;
  }
}

}  // namespace
}  // namespace dravo
