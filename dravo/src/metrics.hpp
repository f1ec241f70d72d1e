// Process-wide profiling registry. Nothing in the engine records into it or reads it; engine
// operations only make sure it exists. The histogram storage (about 21 MB) is requested as zeroed
// memory, so the pages stay unmapped until something touches them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dravo {

inline constexpr std::size_t kLatencyHistograms = 41;
inline constexpr std::size_t kHistogramBuckets = 65536;
inline constexpr std::size_t kMetricCounterLines = 8;

// Counters are plain words accessed through std::atomic_ref, so calloc'd memory is valid storage.
struct LatencyHistogram {
  std::uint64_t buckets[kHistogramBuckets];
  std::uint64_t sum;
  std::uint64_t count;
};

struct alignas(128) MetricsRegistry {
  // One group of counters per cache-line pair, so counters of different groups never share one.
  std::uint64_t counters[kMetricCounterLines][16];
  LatencyHistogram* histograms;  // kLatencyHistograms of them, zero-filled
};

// Built by the first caller, also when several arrive at once; never freed.
MetricsRegistry& metrics_registry_get();

// Number of times the registry was built in this process (0 or 1); for tests.
std::uint64_t metrics_registry_builds();

}  // namespace dravo
