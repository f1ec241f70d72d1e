/*
 * Turns the command table into the parser's definition, then turns the parser's result into a
 * table row with its argument values. Both directions read the same table, so a name the parser
 * accepts can be looked up again by its path.
 */
#include "cli/command_line.hpp"

namespace vesko::cli {
namespace {

std::string program_name(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return "vesko";
  std::string_view a0 = args[0];
  // "/usr/bin/vesko" becomes "vesko"; a path ending in a slash leaves nothing and falls back to
  // the default name.
  if (auto slash = a0.rfind('/'); slash != std::string_view::npos) a0 = a0.substr(slash + 1);
  return a0.empty() ? "vesko" : std::string(a0);
}

CommandDef definition_of(const Command& command) {
  CommandDef def;
  def.name = command.name;
  def.about = command.about;
  def.args = command.args;
  // Recurses so that a group such as `daemon` carries its subcommands at whatever depth they
  // stand.
  for (const Command& sub : command.subcommands) def.subcommands.push_back(definition_of(sub));
  return def;
}

}  // namespace

CommandDef build_cli_command() {
  CommandDef root;
  root.name = "vesko";
  root.about = "P2P distributed encrypted storage";
  root.has_version = true;
  for (const Command& command : commands()) root.subcommands.push_back(definition_of(command));
  return root;
}

std::variant<Invocation, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  ArgParser parser(build_cli_command(), kVersion, program_name(args));
  std::vector<std::string> all = args;
  // The parser gets at least a program name, even when the process was started with an empty
  // argument list.
  if (all.empty()) all.emplace_back("vesko");
  auto parsed = parser.parse(all);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  Matches& m = std::get<Matches>(parsed);
  // The parser ends only on a command without subcommands, found in the table it was made from.
  const Command* command = find_command(m.path);
  // A group's row has a null `run`, so this check also keeps a group from reaching the caller,
  // which may then call `run` untested.
  if (!command || !command->run)
    return parser.usage_error(m.path, "a subcommand is required but one was not provided");
  return Invocation{command, Args{std::move(m.values)}};
}

}  // namespace vesko::cli
