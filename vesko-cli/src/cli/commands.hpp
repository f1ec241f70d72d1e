// One operation per command. Each runs on the main thread and returns its outcome; none prints
// its own final error or chooses the exit status.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/command_error.hpp"

namespace vesko::cli {

class Runtime;  // the multi-threaded asynchronous runtime (runtime.hpp)

CommandResult run_init(Runtime& rt);
CommandResult run_backup(Runtime& rt, const std::filesystem::path& path);
// `from` is accepted and not used.
CommandResult run_restore(Runtime& rt, const std::filesystem::path& path,
                          const std::optional<std::string>& from);
CommandResult run_status(Runtime& rt);
CommandResult run_sync(Runtime& rt);
CommandResult run_nodes(Runtime& rt);
CommandResult run_join(Runtime& rt, const std::string& network_id);
CommandResult daemon_start(Runtime& rt);
CommandResult daemon_stop(Runtime& rt);
CommandResult daemon_status(Runtime& rt);

// The error every not-yet-built command returns.
inline CommandResult not_available(const char* name) {
  return fail(std::string("'") + name + "' is not available yet");
}

}  // namespace vesko::cli
