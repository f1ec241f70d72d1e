/*
 * Matches an argument vector against a tree of command definitions and yields either the matched
 * values or a finished text with an exit status. Parsing walks down the subcommands, one name per
 * token, until it reaches a command without any, and that command's own table then decides how the
 * remaining tokens are read. The walked names are kept as a path, which help and usage errors
 * resolve again from the root to find the command they describe. Nothing is printed here and the
 * parser's own state stays unchanged while parsing, so the caller does the writing and exiting.
 */
#include "cli/arg_parser.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/text.hpp"

namespace vesko::cli {
namespace {

// A lone "-" does not count, so it can be a positional or an option's value; "--" does count, so
// callers that give it a meaning test for it first.
bool is_flag_like(std::string_view tok) { return tok.size() > 1 && tok[0] == '-'; }
bool is_help(std::string_view tok) { return tok == "-h" || tok == "--help"; }

std::string value_label(const ArgDef& a) { return fmt::format("<{}>", a.value_name); }

std::string option_label(const ArgDef& a) {
  return fmt::format("--{} <{}>", a.long_name, a.value_name);
}

// The right column is borrowed, so its text must outlive the row; the left one is owned because
// labels are built on the fly.
struct Row {
  std::string left;
  std::string_view right;
};

// `width` must be at least the longest left cell, or the unsigned subtraction wraps. With width
// 10, "help" is followed by 10 - 4 + 2 = 8 spaces.
void append_rows(std::string& out, const std::vector<Row>& rows, std::size_t width) {
  for (const auto& r : rows) {
    out += "  " + r.left;
    out.append(width - r.left.size() + 2, ' ');
    out.append(r.right);
    out += "\n";
  }
}

}  // namespace

ArgParser::ArgParser(CommandDef root, std::string version, std::string bin)
    : root_(std::move(root)), version_(std::move(version)), bin_(std::move(bin)) {
  // It has no arguments or subcommands of its own, so a path can't continue past "help".
  help_cmd_.name = "help";
  help_cmd_.about = "Print this message or the help of the given subcommand(s)";
}

// Returns a pointer into this parser's own tree, or null when a name doesn't resolve; an empty
// path gives the root. "help" resolves under any command that has subcommands, though it is not in
// their lists.
const CommandDef* ArgParser::find(const std::vector<std::string>& path) const {
  const CommandDef* cur = &root_;
  for (const auto& name : path) {
    if (cur->subcommands.empty()) return nullptr;
    if (name == "help") {
      cur = &help_cmd_;
      continue;
    }
    auto it = std::find_if(cur->subcommands.begin(), cur->subcommands.end(),
                           [&](const CommandDef& c) { return c.name == name; });
    if (it == cur->subcommands.end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::string ArgParser::usage(const std::vector<std::string>& path, const CommandDef& cmd) const {
  std::string u = bin_;
  for (const auto& p : path) u += " " + p;
  // Compared by address, so `cmd` has to be the object `find` returned and not a copy.
  if (&cmd == &help_cmd_) return u + " [COMMAND]...";
  bool has_options = std::any_of(cmd.args.begin(), cmd.args.end(),
                                 [](const ArgDef& a) { return !a.long_name.empty(); });
  if (has_options) u += " [OPTIONS]";
  for (const auto& a : cmd.args)
    if (a.long_name.empty())
      u += a.required ? fmt::format(" {}", value_label(a)) : fmt::format(" [{}]", a.value_name);
  if (!cmd.subcommands.empty()) u += " <COMMAND>";
  return u;
}

std::string ArgParser::help(const std::vector<std::string>& path) const {
  const CommandDef* cmd = find(path);
  if (!cmd) cmd = &root_;
  std::string out(cmd->about);
  out += "\n\nUsage: " + usage(path, *cmd) + "\n";

  if (!cmd->subcommands.empty()) {
    std::vector<Row> rows;
    for (const auto& s : cmd->subcommands) rows.push_back({std::string(s.name), s.about});
    rows.push_back({"help", help_cmd_.about});
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.left.size());
    out += "\nCommands:\n";
    append_rows(out, rows, width);
  }

  std::vector<Row> args;
  std::vector<Row> options;
  if (cmd == &help_cmd_) args.push_back({"[COMMAND]...", "Print help for the subcommand(s)"});
  for (const auto& a : cmd->args) {
    // Four spaces stand in for the "-h, " of the short forms, so that the long names line up.
    if (a.long_name.empty())
      args.push_back({value_label(a), a.help});
    else
      options.push_back({"    " + option_label(a), a.help});
  }
  options.push_back({"-h, --help", "Print help"});
  if (cmd->has_version) options.push_back({"-V, --version", "Print version"});
  // One width for both tables keeps the help column aligned across them.
  std::size_t width = 0;
  for (const auto& r : args) width = std::max(width, r.left.size());
  for (const auto& r : options) width = std::max(width, r.left.size());
  if (!args.empty()) {
    out += "\nArguments:\n";
    append_rows(out, args, width);
  }
  out += "\nOptions:\n";
  append_rows(out, options, width);
  return out;
}

ParseExit ArgParser::usage_error(const std::vector<std::string>& path,
                                 std::string_view message) const {
  const CommandDef* cmd = find(path);
  if (!cmd) cmd = &root_;
  return ParseExit{2, true,
                   fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n",
                               message, usage(path, *cmd))};
}

std::variant<Matches, ParseExit> ArgParser::parse(const std::vector<std::string>& args) const {
  const CommandDef* cur = &root_;
  std::vector<std::string> path;
  std::size_t i = 1;  // args[0] names the program
  // `cur` and `path` advance together, so at each error `find(path)` leads back to the command
  // reached so far.
  while (!cur->subcommands.empty()) {
    if (i >= args.size()) {
      // Nothing at all after this command's name: its help, as an error.
      return ParseExit{2, true, help(path)};
    }
    std::string_view tok = args[i];
    if (is_help(tok)) return ParseExit{0, false, help(path)};
    if (cur->has_version && (tok == "-V" || tok == "--version"))
      return ParseExit{0, false, fmt::format("{} {}\n", root_.name, version_)};
    // The token after "--" is taken as a subcommand name even if it starts with a dash.
    if (tok == "--") {
      ++i;
      if (i >= args.size())
        return usage_error(path, "a subcommand is required but one was not provided");
      tok = args[i];
    } else if (is_flag_like(tok)) {
      return usage_error(path, fmt::format("unexpected argument '{}' found", lossy_utf8(tok)));
    }
    // Tested before the table, so a defined subcommand called "help" would never be reached.
    if (tok == "help") return parse_help(path, args, i + 1);
    auto it = std::find_if(cur->subcommands.begin(), cur->subcommands.end(),
                           [&](const CommandDef& c) { return c.name == tok; });
    if (it == cur->subcommands.end())
      return usage_error(path, fmt::format("unrecognized subcommand '{}'", lossy_utf8(tok)));
    cur = &*it;
    path.emplace_back(tok);
    ++i;
  }
  return parse_leaf(*cur, std::move(path), args, i);
}

std::variant<Matches, ParseExit> ArgParser::parse_leaf(const CommandDef& cmd,
                                                       std::vector<std::string> path,
                                                       const std::vector<std::string>& args,
                                                       std::size_t i) const {
  Matches m;
  auto unexpected = [&](std::string_view tok) {
    return usage_error(path, fmt::format("unexpected argument '{}' found", lossy_utf8(tok)));
  };
  // `emplace` keeps an existing value, so callers must rule out a repeated id before storing.
  // Returns an exit only when the value is refused.
  auto store = [&](const ArgDef& a, std::string value) -> std::optional<ParseExit> {
    if (a.text && !is_valid_utf8(value))
      return usage_error(path, "invalid UTF-8 was detected in one or more arguments");
    m.values.emplace(std::string(a.id), std::move(value));
    return std::nullopt;
  };
  bool options_done = false;
  for (; i < args.size(); ++i) {
    std::string_view tok = args[i];
    if (!options_done && tok == "--") {
      options_done = true;
      continue;
    }
    // Tokens are handled in order: help wins over missing arguments, which are checked last, but
    // not over an error earlier on the line.
    if (!options_done && is_help(tok)) return ParseExit{0, false, help(path)};
    if (!options_done && tok.substr(0, 2) == "--") {
      std::string_view name = tok.substr(2);
      std::optional<std::string> value;
      // Splits at the first "=" only: "--from=a=b" gives the name "from" and the value "a=b".
      // "--from=" supplies an empty value, which differs from supplying none.
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        value = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
      }
      auto opt = std::find_if(cmd.args.begin(), cmd.args.end(), [&](const ArgDef& a) {
        return !a.long_name.empty() && a.long_name == name;
      });
      if (opt == cmd.args.end()) return unexpected(tok);
      if (m.values.count(std::string(opt->id)))
        return usage_error(path, fmt::format("the argument '{}' cannot be used multiple times",
                                             option_label(*opt)));
      if (!value) {
        // A separate value may not look like a flag; one that starts with a dash has to be written
        // as "--name=-x".
        if (i + 1 >= args.size() || is_flag_like(args[i + 1]))
          return usage_error(path, fmt::format("a value is required for '{}' but none was supplied",
                                               option_label(*opt)));
        value = args[++i];
      }
      if (auto e = store(*opt, std::move(*value))) return *e;
      continue;
    }
    if (!options_done && is_flag_like(tok)) return unexpected(tok);
    // Positionals fill in table order, each taking the first slot without a value, so options may
    // stand between them.
    auto slot = std::find_if(cmd.args.begin(), cmd.args.end(), [&](const ArgDef& a) {
      return a.long_name.empty() && !m.values.count(std::string(a.id));
    });
    if (slot == cmd.args.end()) return unexpected(tok);
    if (auto e = store(*slot, std::string(tok))) return *e;
  }
  // Collects every missing argument first, so that one error names them all.
  std::string missing;
  for (const auto& a : cmd.args)
    if (a.required && !m.values.count(std::string(a.id)))
      missing += "\n  " + (a.long_name.empty() ? value_label(a) : option_label(a));
  if (!missing.empty())
    return usage_error(path, "the following required arguments were not provided:" + missing);
  m.path = std::move(path);
  return m;
}

// `path` is the command that "help" was given under, and each further token extends it. Errors use
// `help_path` instead, so their usage line is that of the help subcommand.
ParseExit ArgParser::parse_help(std::vector<std::string> path, const std::vector<std::string>& args,
                                std::size_t i) const {
  std::vector<std::string> help_path = path;
  help_path.push_back("help");
  const CommandDef* cur = find(path);
  for (; i < args.size(); ++i) {
    std::string_view tok = args[i];
    if (is_help(tok)) return ParseExit{0, false, help(help_path)};
    if (is_flag_like(tok))
      return usage_error(help_path, fmt::format("unexpected argument '{}' found", lossy_utf8(tok)));
    // Also stops "help help x": the second "help" resolves to the help command, which has nothing
    // below it.
    if (!cur || cur->subcommands.empty())
      return usage_error(help_path, fmt::format("unexpected argument '{}' found", lossy_utf8(tok)));
    path.emplace_back(tok);
    cur = find(path);
    if (!cur)
      return usage_error(help_path, fmt::format("unrecognized subcommand '{}'", lossy_utf8(tok)));
  }
  return ParseExit{0, false, help(path)};
}

}  // namespace vesko::cli
