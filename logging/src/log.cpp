#include "logging/log.hpp"

#include <atomic>

namespace logging {
namespace {
// A plain shared_ptr read under atomic load keeps emit() lock-free for the common case.
std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> slot;
  return slot;
}
}  // namespace

void install(std::shared_ptr<Sink> sink) { std::atomic_store(&sink_slot(), std::move(sink)); }

bool enabled(std::string_view target, Level level) {
  auto sink = std::atomic_load(&sink_slot());
  return sink && sink->enabled(target, level);
}

void emit(std::string_view target, Level level, std::string_view message) {
  auto sink = std::atomic_load(&sink_slot());
  if (sink) sink->write(target, level, message);
}

}  // namespace logging
