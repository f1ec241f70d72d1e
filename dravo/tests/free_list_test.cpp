/*
 * Checks that freed page ids are reused largest first and that freeing an id already in the list
 * ends the process.
 */
#include "pagecache/free_list.hpp"

#include <gtest/gtest.h>

namespace dravo::pagecache {
namespace {

TEST(FreeList, LargestIdIsReusedFirst) {
  FreeList f;
  for (PageId pid : {7, 12, 9}) f.push(pid);
  EXPECT_EQ(f.pop(), 12u);
  EXPECT_EQ(f.pop(), 9u);
  EXPECT_EQ(f.pop(), 7u);
  EXPECT_EQ(f.pop(), std::nullopt);
  f.push(7);  // popped ids may be freed again
  EXPECT_EQ(f.size(), 1u);
}

TEST(FreeListDeath, DoubleFreeStops) {
  FreeList f;
  f.push(4);
  f.push(5);
  // The death check runs in a child process.
  EXPECT_DEATH(f.push(4), "pid 4 was double-freed");
}

}  // namespace
}  // namespace dravo::pagecache
