// Structured log events with a target and a level. Libraries emit; the program installs a sink
// (filter and format) once at start. Until a sink is installed nothing is printed.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string_view>

namespace logging {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Receives every event that passes its own filter. Must be thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(std::string_view target, Level level) const = 0;
  virtual void write(std::string_view target, Level level, std::string_view message) = 0;
  // The most verbose level any target can pass (0: none). Events above it are rejected before
  // the sink is consulted, which keeps disabled TRACE calls on hot paths to one atomic load.
  virtual int max_verbosity() const { return static_cast<int>(Level::Trace); }
};

// Installs the process-wide sink; later calls replace it (a replaced sink stays alive until exit,
// so a thread still inside it is never left with a dangling sink). Not meant to race with
// logging.
void install(std::shared_ptr<Sink> sink);

// Whether a sink is installed at all.
bool installed();

bool enabled(std::string_view target, Level level);
void emit(std::string_view target, Level level, std::string_view message);

}  // namespace logging

// LOG(level, "target", "format {}", args...): the message is formatted only when enabled.
#define VLOG(level, target, ...)                                      \
  do {                                                                \
    if (::logging::enabled((target), (level)))                        \
      ::logging::emit((target), (level), ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define LOG_ERROR(target, ...) VLOG(::logging::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) VLOG(::logging::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) VLOG(::logging::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) VLOG(::logging::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) VLOG(::logging::Level::Trace, target, __VA_ARGS__)
