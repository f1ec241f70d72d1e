// Every command of `vesko` in one table: one row each with its name, help and arguments (the
// parser, its help and its usage errors read them), what it needs of the node, what it does when
// the node is not initialised, and the function that runs it. Adding a command is adding a row.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/arg_parser.hpp"
#include "cli/command_error.hpp"

namespace vesko::cli {

class Node;

// What a command needs of its node (node.hpp), any of them together.
enum class Needs : unsigned {
  None = 0,
  Config = 1u << 0,     // config.json, read before the command runs
  Key = 1u << 1,        // the master key, unlocked when the command asks
  ReadStore = 1u << 2,  // the store, opened for reading only when the command asks
  Store = 1u << 3,      // the store, opened for writing when the command asks
  Network = 1u << 4,    // the runtime, to carry the network task
};
constexpr Needs operator|(Needs a, Needs b) {
  return static_cast<Needs>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool needs(Needs set, Needs one) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(one)) != 0;
}

// What a command does when the node is not initialised (config.json is absent).
enum class Missing {
  Run,   // runs all the same
  Fail,  // fails with the row's text as the error
  Tell,  // prints the row's text on standard output and ends successfully
};

inline constexpr std::string_view kNotInitialized = "Not initialized. Run 'vesko init' first.";

// The values the command line gave one command's arguments, by ArgDef::id: raw bytes, valid
// UTF-8 for a text argument.
struct Args {
  std::map<std::string, std::string> values;

  // A required argument's value (the parser has checked it is there); empty when absent.
  const std::string& operator[](std::string_view id) const;
  std::optional<std::string> optional(std::string_view id) const;
};

// A command runs on the main thread and returns its outcome; it prints no final error of its own
// and does not choose the exit status.
using RunCommand = CommandResult (*)(Node& node, const Args& args);

struct Command {
  std::string_view name;
  std::string_view about;
  std::vector<ArgDef> args = {};
  Needs needs = Needs::None;
  Missing when_uninitialized = Missing::Run;
  std::string_view uninitialized = kNotInitialized;  // the text Fail and Tell give
  RunCommand run = nullptr;                          // none for a group
  std::vector<Command> subcommands = {};             // a group's: one of them is required
};

// The table, in the order help lists it.
std::span<const Command> commands();

// The row reached by `path` of command names from the top; none when there is no such row.
const Command* find_command(std::span<const std::string> path);

// The rows' functions, each in the file of its command.
CommandResult run_init(Node& node, const Args& args);
CommandResult run_backup(Node& node, const Args& args);
CommandResult run_restore(Node& node, const Args& args);  // --from is accepted and not used
CommandResult run_status(Node& node, const Args& args);
CommandResult run_sync(Node& node, const Args& args);
CommandResult run_nodes(Node& node, const Args& args);
CommandResult run_join(Node& node, const Args& args);
CommandResult daemon_start(Node& node, const Args& args);
CommandResult daemon_stop(Node& node, const Args& args);
CommandResult daemon_status(Node& node, const Args& args);

}  // namespace vesko::cli
