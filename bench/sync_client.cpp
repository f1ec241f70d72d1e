// The sync client end to end without a network: a peer store served by the answering side, every
// request and answer through its JSON text, into a fresh local store. Prints MB/s of blobs moved
// (hash check, chunk file write, JSON both ways) and the planning rate over a large index.
#include "vesko-sync/sync_client.hpp"

#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <blake3/blake3.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include "base/temp_dir.hpp"
#include "block_on.hpp"
#include "sync_loopback.hpp"
#include "vesko-core/chunk.hpp"
#include "vesko-core/durability_barrier.hpp"
#include "vesko-sync/codec.hpp"
#include "vesko-sync/responder.hpp"

using namespace vesko;
using namespace vesko::sync;
using Clock = std::chrono::steady_clock;
using vesko::bench::block_on;
using vesko::sync::bench::LoopbackHandle;

int main() {
  constexpr int kChunks = 48;
  auto remote_home = base::TempDir::make("vesko-bench-"),
       local_home = base::TempDir::make("vesko-bench-");
  if (!remote_home || !local_home) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  {
    auto remote = core::Store::open_at(remote_home->path());
    auto local = core::Store::open_at(local_home->path());
    if (!remote || !local) return 1;

    std::mt19937_64 rng(11);
    core::FileEntry file{"big.bin", 1700000000, 0, {}};
    for (int i = 0; i < kChunks; ++i) {
      std::vector<std::uint8_t> blob(core::CHUNK_SIZE + core::CHUNK_OVERHEAD);
      for (auto& b : blob) b = static_cast<std::uint8_t>(rng());
      const auto hash = blake3::hash(blob);
      if (!remote->write_chunk(hash, blob)) return 1;
      file.chunks.push_back({hash, static_cast<std::uint32_t>(blob.size()), {}});
      file.size += core::CHUNK_SIZE;
    }
    core::DurabilityBarrier synced;  // every write_chunk above synced its folders
    if (!remote->put_file(file, synced)) return 1;

    const NetworkConfig config{"vesko-bench", "node", "bench"};
    Responder responder(config, *remote);
    auto handle = std::make_unique<LoopbackHandle>(config, responder);
    LoopbackHandle* loop = handle.get();
    SyncClient client(std::move(handle), *local);
    const auto peer = p2p::PeerId::from_public_key(p2p::Keypair::generate().public_key());

    const auto t0 = Clock::now();
    const std::clock_t c0 = std::clock();
    auto stats = block_on(client.sync_with_peer(peer));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    if (!stats || stats->chunks_received != kChunks) {
      std::fprintf(stderr, "sync failed\n");
      return 1;
    }
    const double mb = static_cast<double>(file.size) / 1e6;
    // Wall time includes the chunk files' syncs to disk; CPU time is the client's and codec's work.
    std::printf(
        "sync of %d full-size chunks: %.1f MB of blobs, %.0f MB/s wall, %.0f MB/s CPU (%.1f MB of "
        "JSON answers)\n",
        kChunks, mb, mb / secs, mb / cpu, static_cast<double>(loop->json_bytes) / 1e6);

    // Planning: an index of many entries, half of them known locally.
    constexpr int kEntries = 20000;
    std::vector<core::FileEntry> index;
    ChunkSet have;
    std::vector<core::FileEntry> known;
    for (int i = 0; i < kEntries; ++i) {
      core::FileEntry e{"dir/file-" + std::to_string(i), 1, 3, {}};
      for (int c = 0; c < 3; ++c) {
        core::ChunkHash h{};
        for (auto& b : h) b = static_cast<std::uint8_t>(rng());
        e.chunks.push_back({h, 1000, {}});
        if (i % 2 == 0) have.insert(h);
      }
      if (i % 2 == 0) known.push_back(e);
      index.push_back(std::move(e));
    }
    core::DurabilityBarrier none;
    if (!local->put_files(known, none)) return 1;
    const auto t1 = Clock::now();
    auto plan = client.plan_fetch(index, have);
    const double plan_secs = std::chrono::duration<double>(Clock::now() - t1).count();
    if (!plan || plan->apply.size() != kEntries / 2) return 1;
    std::printf("plan of %d entries: %.3f s, %.0f entries/s\n", kEntries, plan_secs,
                kEntries / plan_secs);
  }
  return 0;
}
