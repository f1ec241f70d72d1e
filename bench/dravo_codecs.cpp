// Costs on the engine's hot paths: varints, IVec copies, page body encode/decode, epoch pins and
// deferred actions. Absolute figures; compare runs of the same machine.
#include <benchmark/benchmark.h>

#include <random>
#include <thread>

#include "epoch.hpp"
#include "page_body.hpp"
#include "serialization.hpp"

namespace {

using namespace dravo;

// Encodes 1024 values back to back into one buffer, then decodes them until the input is used up.
// One item in the reported rate is an encode plus a decode.
void BM_VarintRoundTrip(benchmark::State& state) {
  std::mt19937_64 rng(1);
  std::vector<std::uint64_t> values(1024);
  // A random shift of 0 to 63 bits mixes short and long encodings; unshifted values would nearly
  // all be full width.
  for (auto& v : values) v = rng() >> (rng() % 64);
  std::vector<std::uint8_t> buf(9 * values.size());
  for (auto _ : state) {
    std::span<std::uint8_t> out(buf);
    for (auto v : values) varint_encode(v, out);
    // Encoding shrinks out from the front, so the bytes written are the difference in size: 9216
    // in all with 4000 left means 5216 to decode.
    std::span<const std::uint8_t> in(buf.data(), buf.size() - out.size());
    std::uint64_t sum = 0;
    while (!in.empty()) sum += *varint_decode(in);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_VarintRoundTrip);

void BM_IVecCopy(benchmark::State& state) {
  IVec v(std::string(static_cast<std::size_t>(state.range(0)), 'k'));
  // The copy dies at the end of each iteration, so its destruction is timed too.
  for (auto _ : state) {
    IVec c = v;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_IVecCopy)->Arg(16)->Arg(64);

Node leaf_of(int keys) {
  Leaf l;
  for (int i = 0; i < keys; ++i) {
    char k[32];
    std::snprintf(k, sizeof k, "file:/home/user/%06d", i);
    // Skips the five characters of "file:", which the node's lo holds, so key 7 is stored as
    // "/home/user/000007". Zero padding keeps the keys in ascending order.
    l.keys.emplace_back(k + 5);
    l.values.emplace_back(std::string(120, 'v'));
  }
  Node n;
  n.lo = IVec("file:");
  n.data = std::move(l);
  return n;
}

void BM_NodeSerialize(benchmark::State& state) {
  Node n = leaf_of(static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> buf(node_serialized_size(n));
  for (auto _ : state) {
    // A new writer per iteration starts at the front of the same buffer, which was sized once for
    // this node.
    ByteWriter w(buf);
    node_serialize(n, w);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buf.size()));
}
BENCHMARK(BM_NodeSerialize)->Arg(16)->Arg(256);

void BM_NodeDeserialize(benchmark::State& state) {
  Node n = leaf_of(static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> buf(node_serialized_size(n));
  // Serialized once before the loop, so only decoding and freeing the result are timed.
  ByteWriter w(buf);
  node_serialize(n, w);
  for (auto _ : state) {
    auto back = node_deserialize(buf);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buf.size()));
}
BENCHMARK(BM_NodeDeserialize)->Arg(16)->Arg(256);

void BM_EpochPin(benchmark::State& state) {
  for (auto _ : state) {
    // The guard goes out of scope in each iteration, so a pin and its release are measured
    // together.
    epoch::Guard g = epoch::pin();
    benchmark::DoNotOptimize(&g);
  }
}
BENCHMARK(BM_EpochPin)->Threads(1)->Threads(4);

void BM_EpochPinDeferDelete(benchmark::State& state) {
  for (auto _ : state) {
    epoch::Guard g = epoch::pin();
    g.defer_delete(new std::uint64_t(1));
  }
  // Runs in each thread after its timed loop, outside the measured time.
  epoch::collect();
}
BENCHMARK(BM_EpochPinDeferDelete)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
