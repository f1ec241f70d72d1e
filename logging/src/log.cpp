#include "logging/log.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace logging {
namespace {

std::atomic<Sink*> current{nullptr};
std::atomic<int> gate{0};

// Owners of every sink ever installed; emit() reads the raw pointer without reference counting.
std::mutex& owners_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::shared_ptr<Sink>>& owners() {
  static auto* v =
      new std::vector<std::shared_ptr<Sink>>();  // never destroyed: threads may log at exit
  return *v;
}

}  // namespace

void install(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(owners_mutex());
  Sink* raw = sink.get();
  if (sink) owners().push_back(std::move(sink));
  gate.store(raw ? raw->max_verbosity() : 0, std::memory_order_relaxed);
  current.store(raw, std::memory_order_release);
}

bool installed() { return current.load(std::memory_order_acquire) != nullptr; }

bool enabled(std::string_view target, Level level) {
  if (static_cast<int>(level) > gate.load(std::memory_order_relaxed)) return false;
  Sink* sink = current.load(std::memory_order_acquire);
  return sink && sink->enabled(target, level);
}

void emit(std::string_view target, Level level, std::string_view message) {
  Sink* sink = current.load(std::memory_order_acquire);
  if (sink) sink->write(target, level, message);
}

}  // namespace logging
