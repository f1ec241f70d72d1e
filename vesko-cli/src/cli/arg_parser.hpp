// A small table-driven command-line parser: a tree of command definitions from which it matches
// raw argument bytes and generates help, usage lines and usage errors.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesko::cli {

struct ArgDef {
  std::string_view id = {};          // key in the matched values
  std::string_view value_name = {};  // PATH, FROM, ...
  std::string_view long_name = {};   // empty for a positional
  bool required = false;
  bool text = false;  // must be valid UTF-8; otherwise raw bytes are kept
  std::string_view help = {};
};

struct CommandDef {
  std::string_view name;
  std::string_view about;
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;  // non-empty: one of them is required
  bool has_version = false;
};

// What parsing asks the process to do instead of running a command: help, version or a usage
// error. The entry writes `text` whole to the chosen stream and exits with `status`.
struct ParseExit {
  int status = 0;
  bool to_stderr = false;
  std::string text;
};

struct Matches {
  std::vector<std::string> path;              // subcommand names from the top
  std::map<std::string, std::string> values;  // by ArgDef::id, raw bytes
};

class ArgParser {
 public:
  ArgParser(CommandDef root, std::string version, std::string bin);

  std::variant<Matches, ParseExit> parse(const std::vector<std::string>& args) const;

  // The help of the command reached by `path` from the top ("help" names the help subcommand).
  std::string help(const std::vector<std::string>& path) const;
  // "error: <message>", the usage line of the command at `path` and the --help hint.
  ParseExit usage_error(const std::vector<std::string>& path, std::string_view message) const;

 private:
  const CommandDef* find(const std::vector<std::string>& path) const;
  std::string usage(const std::vector<std::string>& path, const CommandDef& cmd) const;
  std::variant<Matches, ParseExit> parse_leaf(const CommandDef& cmd, std::vector<std::string> path,
                                              const std::vector<std::string>& args,
                                              std::size_t i) const;
  ParseExit parse_help(std::vector<std::string> path, const std::vector<std::string>& args,
                       std::size_t i) const;

  CommandDef root_;
  CommandDef help_cmd_;
  std::string version_;
  std::string bin_;
};

}  // namespace vesko::cli
