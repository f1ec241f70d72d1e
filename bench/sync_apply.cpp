// Applying a large peer index, and what decoding the densest answers costs in memory.
//
// 1. A peer index of many entries whose chunk is already here goes through the sync client
//    (answer through its JSON text, check, plan, grouped index writes); beside it, the rate of
//    one flushed write per entry, as entries were applied before.
// 2. Peak resident memory of decoding 64 MiB answers of the shapes that cost the most memory per
//    byte of text, each in a child process of its own (its peak as the kernel counts it).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "base-testing/subprocess.hpp"
#include "base/temp_dir.hpp"
#include "block_on.hpp"
#include "sync_loopback.hpp"
#include "vesko-core/chunk.hpp"
#include "vesko-sync/codec.hpp"
#include "vesko-sync/responder.hpp"
#include "vesko-sync/sync_client.hpp"

using namespace vesko;
using namespace vesko::sync;
using Clock = std::chrono::steady_clock;
using vesko::bench::block_on;
using vesko::sync::bench::LoopbackHandle;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int apply_index(std::size_t entries) {
  auto remote_home = base::TempDir::make("vesko-bench-"),
       local_home = base::TempDir::make("vesko-bench-");
  auto slow_home = base::TempDir::make("vesko-bench-");
  if (!remote_home || !local_home || !slow_home) return 1;
  auto remote = core::Store::open_at(remote_home->path());
  auto local = core::Store::open_at(local_home->path());
  auto slow = core::Store::open_at(slow_home->path());
  if (!remote || !local || !slow) return 1;
  const std::vector<std::uint8_t> blob(1000, 7);
  const auto hash = core::chunk_hash_of(blob);
  if (!remote->write_chunk(hash, blob) || !local->write_chunk(hash, blob)) return 1;
  const auto entry_at = [&](std::size_t i) {
    return core::FileEntry{"home/user/photos/2026/img-" + std::to_string(i) + ".jpg",
                           1700000000,
                           972,
                           {core::ChunkRef{hash, 1000, {}}}};
  };
  {
    std::vector<core::FileEntry> group;
    core::DurabilityBarrier none;
    for (std::size_t i = 0; i < entries; ++i) {
      group.push_back(entry_at(i));
      if (group.size() == 10000 || i + 1 == entries) {
        if (!remote->put_files(group, none)) return 1;
        group.clear();
      }
    }
  }
  const NetworkConfig config{"vesko-bench", "node", "bench"};
  Responder responder(config, *remote);
  SyncClient client(std::make_unique<LoopbackHandle>(config, responder), *local);
  const auto peer = p2p::PeerId::from_public_key(p2p::Keypair::generate().public_key());
  const auto t0 = Clock::now();
  auto stats = block_on(client.sync_with_peer(peer));
  const double secs = seconds_since(t0);
  if (!stats || stats->files_synced != entries) {
    std::fprintf(stderr, "sync failed\n");
    return 1;
  }
  std::printf("apply of a %zu-entry index through the sync client: %.1f s, %.0f entries/s\n",
              entries, secs, static_cast<double>(entries) / secs);

  constexpr std::size_t kOneByOne = 2000;
  core::DurabilityBarrier none;
  const auto t1 = Clock::now();
  for (std::size_t i = 0; i < kOneByOne; ++i)
    if (!slow->put_file(entry_at(i), none)) return 1;
  const double one_secs = seconds_since(t1);
  std::printf(
      "one flushed write per entry (as before), %zu entries: %.0f entries/s, %.0f s for %zu\n",
      kOneByOne, static_cast<double>(kOneByOne) / one_secs,
      one_secs * static_cast<double>(entries) / kOneByOne, entries);
  return 0;
}

struct Peak {
  long kib = -1;  // the decode's peak resident memory, the text included
  bool decoded = false;
};

long hwm_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// `make` builds the answer's text in a child, which then resets its peak (so that building it
// does not count) and decodes it. The pipe brings back the decode's peak.
Peak decode_peak(const std::function<std::string()>& make) {
  using base::testing::Redirect;
  // One thread here, so the child may allocate.
  auto child = base::testing::Subprocess::fork({Redirect::from_child(STDOUT_FILENO)}, [&] {
    std::string text = make();
    text.shrink_to_fit();
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    auto m = SyncCodec::decode_response(dravo::as_bytes(text));
    Peak p{hwm_kib(), m.has_value()};
    (void)!write(STDOUT_FILENO, &p, sizeof p);
    return 0;
  });
  std::string got;
  base::testing::read_to_end(child.fd(STDOUT_FILENO), got, std::chrono::minutes(10));
  child.wait_or_kill(std::chrono::seconds(10));
  Peak p;
  if (got.size() == sizeof p) std::memcpy(&p, got.data(), sizeof p);
  return p;
}

std::string repeated_index(const std::string& entry, std::size_t budget) {
  std::string out = "{\"Index\":{\"entries\":[";
  out.reserve(budget + 64);
  while (out.size() + entry.size() + 4 < budget) out += entry + ",";
  out += entry;
  return out + "]}}";
}

void decode_memory() {
  constexpr std::size_t kText = 64u << 20;
  std::string hash = "[";
  for (int i = 0; i < 32; ++i) hash += (i ? ",0" : "0");
  hash += "]";
  struct Shape {
    const char* name;
    std::function<std::string()> make;
  };
  const Shape shapes[] = {
      {"one ChunkRef with 20 M hints",
       [&] {
         std::string hints = "[\"\"";
         for (int i = 1; i < 20'000'000; ++i) hints += ",\"\"";
         return repeated_index("[\"h\",1,1,[[" + hash + ",100," + hints + "]]]]", 0);
       }},
      {"one 60 MiB path",
       [&] { return repeated_index("[\"" + std::string(60u << 20, 'p') + "\",1,0,[]]", 0); }},
      {"shortest entries (object form)",
       [&] { return repeated_index(R"({"path":"a","modified":0,"size":0,"chunks":[]})", kText); }},
      {"shortest entries (array form)", [&] { return repeated_index("[\"a\",0,0,[]]", kText); }},
      {"chunk refs with the most hints kept",
       [&] {
         std::string refs = "[" + hash + ",100,[\"\"";
         for (std::size_t i = 1; i <= core::kMaxHints; ++i) refs += ",\"\"";
         refs += "]]";
         std::string chunks;
         while (chunks.size() < kText - 1000) chunks += (chunks.empty() ? "" : ",") + refs;
         return repeated_index("[\"h\",1,1,[" + chunks + "]]", 0);
       }},
      {"skipped {\"data\":[]} members",
       [&] {
         std::string junk;
         while (junk.size() < kText - 1000) junk += "{\"data\":[]},";
         return "{\"Chunks\":{\"x\":[" + junk + "0],\"chunks\":[]}}";
       }},
  };
  std::printf("peak RSS while decoding a 64 MiB answer, its text (64 MiB) included:\n");
  for (const auto& s : shapes) {
    const Peak p = decode_peak(s.make);
    std::printf("  %-36s %6.0f MiB  %s\n", s.name, static_cast<double>(p.kib) / 1024,
                p.decoded ? "decoded" : "refused");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  // Memory first: a child shares what its parent holds, and counts it.
  decode_memory();
  return apply_index(entries);
}
