#include "lru.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dravo {
namespace {

// Drained blocks are freed at once: these tests are single-threaded.
struct FreeNow {
  int* count;
  void operator()(AccessBlock* b) const {
    ++*count;
    delete b;
  }
};

TEST(LruEntry, SizeClassAndCharge) {
  struct Case {
    std::uint64_t size;
    std::uint64_t charge;
  };
  const Case cases[] = {{2, 2},
                        {3, 4},
                        {4, 4},
                        {5, 8},
                        {1000, 1024},
                        {1024, 1024},
                        {(std::uint64_t{1} << 40) + 1, std::uint64_t{1} << 41}};
  for (const auto& c : cases) {
    const std::uint64_t e = lru_access_entry(7, c.size);
    EXPECT_EQ(e & ((std::uint64_t{1} << 56) - 1), 7u) << c.size;
    EXPECT_EQ(lru_entry_charge(e), c.charge) << c.size;
  }
  EXPECT_EQ(lru_entry_charge(lru_access_entry(5, 0)), 1u);
  EXPECT_EQ(lru_entry_charge(lru_access_entry(5, 1)), 1u);
  // Never the "unwritten" marker, whatever is recorded.
  EXPECT_NE(lru_access_entry(0, 0), 0u);
  EXPECT_NE(lru_access_entry(0, 1), 0u);
}

class LruShardTest : public ::testing::Test {
 protected:
  // Records `n` accesses of distinct pages of shard 3 (pids 3, 259, ...), returning what got
  // paged out.
  std::vector<PageId> access(LruShard& s, std::uint64_t index, std::uint64_t size) {
    return s.accessed(index, size, 3, FreeNow{&retired});
  }
  int retired = 0;
};

TEST_F(LruShardTest, FirstBatchNeverPagesOut) {
  LruShard s(16);
  for (std::uint64_t i = 0; i < 64; ++i) EXPECT_TRUE(access(s, i, 4096).empty()) << i;
  EXPECT_EQ(s.resident(), 0u);  // nothing applied yet
  EXPECT_EQ(retired, 0);
}

TEST_F(LruShardTest, SixtyFifthAccessAppliesFirstBatch) {
  LruShard s(3 * 4);  // room for three pages charged 4 each
  for (std::uint64_t i = 0; i < 64; ++i) access(s, i, 4);
  const auto out = access(s, 64, 4);
  // 64 pages applied in order: all but the last three are evicted, least recent first, as pids.
  ASSERT_EQ(out.size(), 61u);
  for (std::size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k], k * 256 + 3);
  EXPECT_EQ(s.order_for_test(), (std::vector<std::uint64_t>{61, 62, 63}));
  EXPECT_EQ(s.total(), 12u);
  EXPECT_EQ(retired, 1);
}

TEST_F(LruShardTest, SinglePageIsNeverPagedOut) {
  LruShard s(1);
  for (int i = 0; i < 64 * 3 + 1; ++i) EXPECT_TRUE(access(s, 9, 1 << 20).empty());
  EXPECT_EQ(s.resident(), 1u);
}

TEST_F(LruShardTest, ReaccessMovesToFrontAndRecharges) {
  LruShard s(1 << 20);
  // Batch 1: page 0 (size 8) then pages 1..63 (size 2). Batch 2 re-accesses page 0 at size 100.
  access(s, 0, 8);
  for (std::uint64_t i = 1; i < 64; ++i) access(s, i, 2);
  access(s, 0, 100);  // lands first in batch 2; triggers applying batch 1
  EXPECT_EQ(s.order_for_test().front(), 0u);
  EXPECT_EQ(s.total(), 8u + 63 * 2);
  for (std::uint64_t i = 1; i < 64; ++i) access(s, 5, 2);
  access(s, 5, 2);  // applies batch 2
  const auto order = s.order_for_test();
  EXPECT_EQ(order.back(), 5u);
  EXPECT_EQ(order[order.size() - 2], 0u);
  EXPECT_EQ(s.total(), 128u + 63 * 2);
}

TEST(Lru, ShardingByPid) {
  Lru lru(256);  // one byte per shard
  EXPECT_EQ(lru.shard(0).capacity(), 1u);
  int retired = 0;
  // 65 accesses to shard 7 with two pages alternating: the older one is paged out.
  std::vector<PageId> out;
  for (int i = 0; i < 65; ++i) {
    auto got = lru.accessed(i % 2 == 0 ? 7 : 7 + 256, 10, FreeNow{&retired});
    out.insert(out.end(), got.begin(), got.end());
  }
  ASSERT_FALSE(out.empty());
  for (PageId pid : out) EXPECT_EQ(pid % 256, 7u);
  EXPECT_EQ(lru.shard(7).resident(), 1u);
  EXPECT_EQ(lru.shard(8).resident(), 0u);
}

TEST(LruDeath, CapacityBelow256Refused) {
  EXPECT_DEATH(Lru(255), "Please configure the cache capacity to be at least 256 bytes");
}

}  // namespace
}  // namespace dravo
