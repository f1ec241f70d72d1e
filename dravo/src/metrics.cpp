#include "metrics.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace dravo {

namespace {

std::atomic<std::uint64_t> g_builds{0};

MetricsRegistry* metrics_registry_init() {
  void* reg = std::aligned_alloc(alignof(MetricsRegistry), sizeof(MetricsRegistry));
  void* hist = std::calloc(kLatencyHistograms, sizeof(LatencyHistogram));
  if (reg == nullptr || hist == nullptr) {
    std::fputs("memory allocation failed while building the metrics registry\n", stderr);
    std::abort();
  }
  auto* r = new (reg) MetricsRegistry{};
  r->histograms = static_cast<LatencyHistogram*>(hist);
  g_builds.fetch_add(1, std::memory_order_relaxed);
  return r;
}

}  // namespace

MetricsRegistry& metrics_registry_get() {
  // Function-local statics are initialised exactly once even under contention; the value is
  // deliberately leaked so it outlives every engine thread.
  static MetricsRegistry* const registry = metrics_registry_init();
  return *registry;
}

std::uint64_t metrics_registry_builds() { return g_builds.load(std::memory_order_relaxed); }

}  // namespace dravo
