/*
 * Tests the two-level table that maps page ids to atomic pointers. Blocks appear on first touch,
 * installs and swaps work on the slot that traverse() returns, and the table frees the values it
 * still holds when destroyed.
 */
#include "pagecache/pagetable.hpp"

#include <gtest/gtest.h>

namespace dravo::pagecache {
namespace {

struct Item {
  int v;
};
using Table = PageTableT<Item>;

TEST(PageTable, SlotsAndBlocks) {
  Table t;
  EXPECT_EQ(t.blocks_allocated(), 0u);
  auto& a = t.traverse(0);
  auto& b = t.traverse(kPageTableL2Slots - 1);
  EXPECT_EQ(t.blocks_allocated(), 1u);
  EXPECT_NE(&a, &b);
  EXPECT_EQ(&a, &t.traverse(0));
  // The highest valid id, 137438953471, needs a second block.
  auto& top = t.traverse((std::uint64_t{1} << 37) - 1);
  EXPECT_EQ(t.blocks_allocated(), 2u);
  EXPECT_EQ(Table::load(top), nullptr);
}

TEST(PageTable, CasFailureLeavesSlotAndReturnsCurrent) {
  Table t;
  auto& s = t.traverse(5);
  auto* first = new Item{1};
  Table::install_first(s, first);
  Item* stale = nullptr;
  auto* other = new Item{2};
  EXPECT_FALSE(Table::cas(s, stale, other));
  // The failed swap wrote the slot's current pointer into stale.
  EXPECT_EQ(stale, first);
  EXPECT_EQ(Table::load(s), first);
  Item* exp = first;
  ASSERT_TRUE(Table::cas(s, exp, other));
  EXPECT_EQ(Table::load(s)->v, 2);
  delete first;  // retired by the winner; no guard in this test
}

TEST(PageTable, TeardownFreesSparseBlocks) {
  // Runs under LeakSanitizer in the sanitizer build: every value must be released.
  Table t;
  Table::install_first(t.traverse(3), new Item{3});
  // Uses block 9 after block 0, so teardown must pass over the gap between them.
  Table::install_first(t.traverse(kPageTableL2Slots * 9 + 17), new Item{4});
}

TEST(PageTableDeath, IdsFromTwoToThe37AreRefused) {
  Table t;
  EXPECT_DEATH(t.traverse(std::uint64_t{1} << 37),
               "trying to access key of 137438953472, which is higher than 2 \\^ 37");
  Table::install_first(t.traverse(1), new Item{1});
  EXPECT_DEATH(Table::install_first(t.traverse(1), new Item{2}), "old.is_null");
}

}  // namespace
}  // namespace dravo::pagecache
