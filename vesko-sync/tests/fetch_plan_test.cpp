/*
 * Checks how a fetch plan follows from the store's file records, a peer's entries and the set of
 * chunks already held. Each plan is made against a fresh temporary store, and its entries to apply
 * and chunks to fetch are compared with expected lists. Small builders give entries predictable
 * sizes and reduce results to paths or hashes, which keeps the case table short.
 */
#include "vesko-sync/fetch_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_store.hpp"

namespace vesko::sync {
namespace {

using core::ChunkRef;
using core::FileEntry;

const core::ChunkHash A{0xa}, B{0xb}, C{0xc}, D{0xd};

// The file size is the sum of the chunk sizes: entry("f", {A, B}) has size 20 with the default
// chunk_size, and an entry without chunks is an empty file of size 0.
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
      {"record, all chunks here, other size and time",
       {entry("f", {A}, 5)},
       {A, B},
       {entry("f", {A, B}, 9)},
       {},
       {},
       0},
      {"no record, one chunk missing", {}, {A}, {entry("f", {A, B})}, {"f"}, {B}, 0},
      {"incomplete local record is replaced",
       {entry("f", {C})},
       {A},
       {entry("f", {A, B})},
       {"f"},
       {B},
       0},
      // A complete local record is this node's own restorable file: the peer's never replaces it,
      // and the chunks only the peer's needs are not fetched.
      {"complete local record is kept", {entry("f", {A})}, {A}, {entry("f", {A, B})}, {}, {}, 1},
      {"empty file, no record", {}, {}, {entry("e", {})}, {"e"}, {}, 0},
      {"empty file, record", {entry("e", {})}, {}, {entry("e", {})}, {}, {}, 0},
      {"shared missing chunk asked once",
       {},
       {},
       {entry("f", {B, C}), entry("g", {C, D, B})},
       {"f", "g"},
       {B, C, D},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempStore home;
    core::DurabilityBarrier none;
    for (const auto& r : c.local_records) ASSERT_TRUE(home.store().put_file(r, none));
    // The store holds only records here. Which chunks count as present is given by c.local_chunks,
    // so a case can pair a record with chunks that are missing.
    auto plan = plan_fetch(home.store(), c.peer, c.local_chunks);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(paths(plan->apply), c.apply);
    // Order counts in this comparison: f with {B, C} followed by g with {C, D, B} must give B, C,
    // D, the order of first use.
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
  // The smaller size comes first on purpose of the check: keeping the first size seen would give
  // 7, and adding both would give 907.
  EXPECT_EQ(plan->needed, (std::vector<NeededChunk>{{A, 900}}));
}

TEST(PlanFetch, UndecodableLocalRecordFailsThePlan) {
  testing::TempStore home;
  home.put_raw(core::file_key("f"), "not json");
  // The empty file e would be applied if it stood alone, but the unreadable record of f leaves no
  // partial plan.
  auto plan = plan_fetch(home.store(), {entry("e", {}), entry("f", {A})}, {});
  ASSERT_FALSE(plan);
  ASSERT_TRUE(plan.error().is(SyncError::Kind::Core));
  EXPECT_TRUE(plan.error().core_error()->is(core::CoreError::Kind::Serialization));
}

}  // namespace
}  // namespace vesko::sync
