// The background node program's pid file, `daemon.pid` in the home folder, which this program
// only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vesko::cli {

// UTF-8 text, white space around it ignored, then an optional "+" and decimal digits only, at
// most 4294967295.
std::optional<std::uint32_t> parse_daemon_pid(std::string_view text);

std::optional<std::uint32_t> read_daemon_pid();

// True when the pid file holds a process id whose /proc entry exists and names the node program
// (`comm` is "vesko-node"); a pid file naming any other process counts as stale, so a recycled
// pid is never signalled.
bool is_daemon_running();

// Whether /proc/<pid> exists and its comm is "vesko-node".
bool is_node_process(std::uint32_t pid);

}  // namespace vesko::cli
