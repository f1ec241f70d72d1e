#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_store.hpp"
#include "vesko-sync/answer_budget.hpp"
#include "vesko-sync/fetch_plan.hpp"

namespace vesko::sync {
namespace {

using core::ChunkRef;
using core::FileEntry;

const core::ChunkHash A{0xa}, B{0xb}, C{0xc}, D{0xd};

FileEntry entry(std::string path, std::vector<core::ChunkHash> chunks, std::uint64_t modified = 1,
                std::uint32_t chunk_size = 10) {
  FileEntry e{std::move(path), modified, 0, {}};
  for (const auto& h : chunks) {
    e.chunks.push_back(ChunkRef{h, chunk_size, {}});
    e.size += chunk_size;
  }
  return e;
}

std::vector<std::string> paths(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

std::vector<core::ChunkHash> hashes(const std::vector<NeededChunk>& needed) {
  std::vector<core::ChunkHash> out;
  for (const auto& n : needed) out.push_back(n.hash);
  return out;
}

TEST(PlanFetch, SelectsByLocalRecordAndLocalChunks) {
  struct Case {
    const char* name;
    std::vector<FileEntry> local_records;
    ChunkSet local_chunks;
    std::vector<FileEntry> peer;
    std::vector<std::string> apply;
    std::vector<core::ChunkHash> needed;
    std::size_t kept_local;
  };
  const Case cases[] = {
      {"no record, all chunks here", {}, {A, B}, {entry("f", {A, B})}, {"f"}, {}, 0},
      {"record, all chunks here, other size and time", {entry("f", {A}, 5)}, {A, B},
       {entry("f", {A, B}, 9)}, {}, {}, 0},
      {"no record, one chunk missing", {}, {A}, {entry("f", {A, B})}, {"f"}, {B}, 0},
      {"incomplete local record is replaced", {entry("f", {C})}, {A}, {entry("f", {A, B})}, {"f"}, {B}, 0},
      // A complete local record is this node's own restorable file: the peer's never replaces it,
      // and the chunks only the peer's needs are not fetched.
      {"complete local record is kept", {entry("f", {A})}, {A}, {entry("f", {A, B})}, {}, {}, 1},
      {"empty file, no record", {}, {}, {entry("e", {})}, {"e"}, {}, 0},
      {"empty file, record", {entry("e", {})}, {}, {entry("e", {})}, {}, {}, 0},
      {"shared missing chunk asked once", {}, {}, {entry("f", {B, C}), entry("g", {C, D, B})}, {"f", "g"},
       {B, C, D}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempStore home;
    for (const auto& r : c.local_records) ASSERT_TRUE(home.store().put_file(r));
    auto plan = plan_fetch(home.store(), c.peer, c.local_chunks);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(paths(plan->apply), c.apply);
    EXPECT_EQ(hashes(plan->needed), c.needed);
    EXPECT_EQ(plan->kept_local, c.kept_local);
  }
}

TEST(PlanFetch, CopiesThePeersEntryAndTakesTheLargestSize) {
  testing::TempStore home;
  auto f = entry("f", {A}, 1, 7);
  f.chunks[0].hints = {"h"};
  const auto g = entry("g", {A}, 1, 900);
  auto plan = plan_fetch(home.store(), {f, g}, {});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->apply.size(), 2u);
  EXPECT_EQ(plan->apply[0], f);
  EXPECT_EQ(plan->needed, (std::vector<NeededChunk>{{A, 900}}));
}

TEST(PlanFetch, UndecodableLocalRecordFailsThePlan) {
  testing::TempStore home;
  home.put_raw(core::file_key("f"), "not json");
  auto plan = plan_fetch(home.store(), {entry("e", {}), entry("f", {A})}, {});
  ASSERT_FALSE(plan);
  ASSERT_TRUE(plan.error().is(SyncError::Kind::Core));
  EXPECT_TRUE(plan.error().core_error()->is(core::CoreError::Kind::Serialization));
}

TEST(CutBatches, ClosesAtTheCountOrBeforeTheReadCap) {
  constexpr std::uint32_t kFull = (1u << 20) + 28;  // an incompressible chunk's blob
  struct Case {
    const char* name;
    std::vector<std::uint32_t> sizes;
    std::vector<std::size_t> lengths;
  };
  const auto many = [](std::size_t n, std::uint32_t size) { return std::vector<std::uint32_t>(n, size); };
  const Case cases[] = {
      {"none", {}, {}},
      {"by count", many(250, 100), {100, 100, 50}},
      {"exactly one batch", many(100, 100), {100}},
      {"by size", many(40, kFull), {15, 15, 10}},
      // A size the cap cannot hold still goes out, alone, rather than never.
      {"oversized alone", {10, 0xffffffffu, 10}, {1, 1, 1}},
      {"unknown sizes count as small", many(101, 0), {100, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NeededChunk> needed;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) needed.push_back({core::ChunkHash{}, c.sizes[i]});
    const auto batches = cut_batches(needed);
    std::vector<std::size_t> lengths;
    std::size_t next = 0;
    for (const auto& [begin, end] : batches) {
      EXPECT_EQ(begin, next);
      next = end;
      lengths.push_back(end - begin);
      std::size_t bound = kChunksEnvelope;
      for (std::size_t i = begin; i < end; ++i) bound += chunk_json_bound(needed[i].size);
      if (end - begin > 1) {
        EXPECT_LE(bound, kAnswerBudget);
      }
    }
    EXPECT_EQ(lengths, c.lengths);
  }
}

}  // namespace
}  // namespace vesko::sync
