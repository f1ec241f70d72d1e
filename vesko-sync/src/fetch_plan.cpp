#include "vesko-sync/fetch_plan.hpp"

#include <unordered_map>

namespace vesko::sync {

namespace {

bool all_present(const core::FileEntry& entry, const ChunkSet& local) {
  for (const auto& c : entry.chunks) {
    if (local.count(c.hash) == 0) return false;
  }
  return true;
}

}  // namespace

core::CoreResult<ChunkSet> local_chunk_set(const core::Store& store) {
  auto list = store.list_chunks();
  if (!list) return core::core_fail(std::move(list.error()));
  ChunkSet set;
  for (const auto& hash : *list) set.insert(hash);
  return set;
}

SyncResult<FetchPlan> plan_fetch(const core::Store& store, std::vector<core::FileEntry> index,
                                 const ChunkSet& local) {
  FetchPlan plan;
  // The taken entries are moved to the front of `index`, which then becomes the plan's list: a
  // large index is never held twice.
  std::size_t taken = 0;
  std::unordered_map<core::ChunkHash, std::size_t, ChunkHashKey> position;
  std::size_t refs = 0;
  for (const auto& entry : index) refs += entry.chunks.size();
  position.reserve(refs);

  for (auto& entry : index) {
    const bool missing = !all_present(entry, local);
    auto local_entry = store.get_file(entry.path);
    if (!local_entry) return sync_fail(std::move(local_entry.error()));
    if (*local_entry) {
      if (!missing) continue;
      // The peer's entry lacks a chunk that the local record does not: the two differ, and the
      // local one is restorable here while the peer's was encrypted under another key.
      if (all_present(**local_entry, local)) {
        ++plan.kept_local;
        continue;
      }
    }
    for (const auto& c : entry.chunks) {
      if (local.count(c.hash) != 0) continue;
      auto [it, fresh] = position.emplace(c.hash, plan.needed.size());
      if (fresh) {
        plan.needed.push_back(NeededChunk{c.hash, c.size});
      } else if (plan.needed[it->second].size < c.size) {
        plan.needed[it->second].size = c.size;
      }
    }
    if (&index[taken] != &entry) index[taken] = std::move(entry);
    ++taken;
  }
  index.resize(taken);
  plan.apply = std::move(index);
  return plan;
}

}  // namespace vesko::sync
