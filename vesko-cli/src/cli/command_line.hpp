// The command line of `vesko`: the parser's definition made from the command table, and the row
// and arguments one process's arguments name.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "cli/arg_parser.hpp"
#include "cli/commands.hpp"

namespace vesko::cli {

inline constexpr const char* kVersion = "0.1.0";

// The one command a command line names, with what it gave that command's arguments.
struct Invocation {
  const Command* command;  // a row of commands(), never a group
  Args args;
};

CommandDef build_cli_command();

// `args` are the raw process arguments, the first naming the program (usage lines show its file
// name). Gives the command to run, or what to print and the status to exit with.
std::variant<Invocation, ParseExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace vesko::cli
