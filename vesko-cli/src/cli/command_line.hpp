// The command line of `vesko`: its definition, the parsed record and the dispatch to one
// command operation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/arg_parser.hpp"
#include "cli/command_error.hpp"

namespace vesko::cli {

class Runtime;

enum class DaemonCommands { Start, Stop, Status };

struct Init {};
struct Backup {
  std::filesystem::path path;  // raw bytes, no conversion
};
struct Restore {
  std::filesystem::path path;
  std::optional<std::string> from;
};
struct Status {};
struct Sync {};
struct Nodes {};
struct Join {
  std::string network_id;  // valid UTF-8
};
struct Daemon {
  DaemonCommands action;
};

using Commands = std::variant<Init, Backup, Restore, Status, Sync, Nodes, Join, Daemon>;

struct Cli {
  Commands command;
};

inline constexpr const char* kVersion = "0.1.0";

CommandDef build_cli_command();

// `args` are the raw process arguments, the first naming the program (usage lines show its file
// name). Gives the parsed record, or what to print and the status to exit with.
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args);

// Runs the one operation the command names and returns its outcome unchanged.
CommandResult dispatch(Runtime& rt, Cli cli);

// Error-mapping steps: each drops the error it replaces, causes and all.
CommandError not_initialized_error();
CommandError invalid_password_error();

}  // namespace vesko::cli
