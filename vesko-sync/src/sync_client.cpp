#include "vesko-sync/sync_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>

#include "answer_checks.hpp"
#include "base/printable.hpp"
#include "chunk_fetch.hpp"
#include "logging/log.hpp"
#include "vesko-core/chunk.hpp"
#include "vesko-core/entry_check.hpp"

namespace vesko::sync {

namespace {

constexpr const char* kTarget = "vesko_sync::sync";

// Stores every chunk of an answer that was asked for in this batch and hashes to its name, once:
// a chunk that was not asked for, or comes again, is dropped uncounted, so only the plan decides
// what lands on disk and the count is of distinct chunks stored.
void store_chunks(std::span<const NeededChunk> asked, const std::vector<ChunkData>& chunks,
                  const core::Store& store, core::DurabilityBarrier& barrier, SyncStats& stats) {
  ChunkSet wanted;
  for (const auto& n : asked) wanted.insert(n.hash);
  for (const auto& chunk : chunks) {
    const auto want = wanted.find(chunk.hash);
    if (want == wanted.end()) {
      LOG_DEBUG(kTarget, "Ignoring chunk {}: not asked for", core::chunk_hash_hex(chunk.hash));
      continue;
    }
    std::optional<SyncError> failure;
    if (chunk.data.size() > core::max_blob_size()) {
      failure =
          SyncError::protocol(fmt::format("chunk {} of {} bytes is larger than any chunk",
                                          core::chunk_hash_hex(chunk.hash), chunk.data.size()));
    } else if (const auto digest = core::chunk_hash_of(chunk.data); digest != chunk.hash) {
      failure = SyncError::chunk_verification_failed(core::chunk_hash_hex(chunk.hash),
                                                     core::chunk_hash_hex(digest));
    } else {
      auto written = store.write_chunk(chunk.hash, chunk.data, barrier);
      if (written) {
        wanted.erase(want);
        ++stats.chunks_received;
        continue;
      }
      failure = SyncError(std::move(written.error()));
    }
    LOG_WARN(kTarget, "Chunk verification failed: {}", failure->display());
    ++stats.chunks_failed;
  }
}

// Drops the entries this system could not have written, each logged once; the rest stay in order.
void drop_refused(std::vector<core::FileEntry>& index, SyncStats& stats) {
  std::erase_if(index, [&](const core::FileEntry& entry) {
    const auto fault = core::entry_fault(entry);
    if (!fault) return false;
    LOG_WARN(kTarget, "Refused index entry {}: {}",
             base::printable_text(core::shortened_path(entry.path)), *fault);
    ++stats.entries_refused;
    return true;
  });
}

// Entries go into the index this many at a time, each group with one flush: a flush costs tens of
// milliseconds whatever it carries.
constexpr std::size_t kApplyGroup = 65536;

// By the folder, not by the plan's chunk set: chunks any writer stored since count too.
bool chunks_on_disk(const core::FileEntry& entry, const core::Store& store) {
  for (const auto& c : entry.chunks) {
    if (!store.has_chunk(c.hash)) return false;
  }
  return true;
}

}  // namespace

asio::awaitable<SyncResult<SyncStats>> SyncClient::sync_with_peer(p2p::PeerId peer) {
  auto greeting = co_await handshake(peer);
  co_return co_await pull_from(std::move(peer), std::move(greeting));
}

asio::awaitable<SyncResult<SyncStats>> SyncClient::pull_from(p2p::PeerId peer, Greeting them) {
  if (!them) co_return sync_fail(std::move(them.error()));
  const std::string name = base::printable_text(them->node_name);
  const std::string id = base::printable_text(them->node_id);
  LOG_INFO(kTarget, "Handshake successful with {} ({})", name, id);
  LOG_INFO(kTarget, "Syncing from {} ({})", name, id);

  // Requests are built as named values before each co_await: g++ 12 destroys some temporaries
  // inside a co_await expression twice.
  SyncRequest get_index{SyncRequest::GetIndex{}};
  auto index_answer = co_await handle_->send_request(peer, std::move(get_index));
  if (!index_answer) co_return sync_fail(std::move(index_answer.error()));
  auto index = detail::judge_index(std::move(*index_answer));
  if (!index) co_return sync_fail(std::move(index.error()));
  LOG_INFO(kTarget, "Received index with {} entries from peer", index->size());

  auto local = local_chunk_set(store_);
  if (!local) co_return sync_fail(std::move(local.error()));
  SyncStats stats;
  drop_refused(*index, stats);
  if (stats.entries_refused > 0)
    LOG_WARN(kTarget, "Refused {} index entries of this peer", stats.entries_refused);
  auto plan = plan_fetch(std::move(*index), *local);
  if (!plan) co_return sync_fail(std::move(plan.error()));
  LOG_INFO(kTarget, "Need {} chunks for {} files", plan->needed.size(), plan->apply.size());
  if (plan->kept_local > 0) {
    LOG_INFO(kTarget, "Kept {} local files whose records differ from the peer's", plan->kept_local);
  }

  core::DurabilityBarrier barrier;
  const detail::StoreBatch store = [&](std::span<const NeededChunk> batch,
                                       const std::vector<ChunkData>& chunks) {
    store_chunks(batch, chunks, store_, barrier, stats);
  };
  auto fetched = co_await detail::fetch_needed_chunks(*handle_, peer, plan->needed, store);
  if (!fetched) co_return sync_fail(std::move(fetched.error()));

  std::vector<core::FileEntry> group;
  group.reserve(std::min(kApplyGroup, plan->apply.size()));
  const auto apply_group = [&]() -> SyncResult<void> {
    if (group.empty()) return {};
    if (auto put = store_.put_peer_files(group, barrier); !put)
      return sync_fail(std::move(put.error()));
    stats.files_synced += group.size();
    group.clear();
    return {};
  };
  for (auto& entry : plan->apply) {
    if (!chunks_on_disk(entry, store_)) {
      LOG_DEBUG(kTarget, "Skipping entry {}: missing chunks",
                base::printable_text(core::shortened_path(entry.path)));
      continue;
    }
    group.push_back(std::move(entry));
    if (group.size() == kApplyGroup) {
      if (auto put = apply_group(); !put) co_return sync_fail(std::move(put.error()));
    }
  }
  if (auto put = apply_group(); !put) co_return sync_fail(std::move(put.error()));

  LOG_INFO(kTarget, "Sync complete: {} files, {} chunks received, {} failed", stats.files_synced,
           stats.chunks_received, stats.chunks_failed);
  co_return stats;
}

}  // namespace vesko::sync
