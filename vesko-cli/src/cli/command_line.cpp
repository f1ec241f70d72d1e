#include "cli/command_line.hpp"

#include "cli/commands.hpp"
#include "vesko-core/home.hpp"

namespace vesko::cli {
namespace {

std::string program_name(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return "vesko";
  std::string_view a0 = args[0];
  if (auto slash = a0.rfind('/'); slash != std::string_view::npos) a0 = a0.substr(slash + 1);
  return a0.empty() ? "vesko" : std::string(a0);
}

}  // namespace

CommandDef build_cli_command() {
  auto leaf = [](std::string_view name, std::string_view about, std::vector<ArgDef> args = {}) {
    CommandDef c;
    c.name = name;
    c.about = about;
    c.args = std::move(args);
    return c;
  };
  CommandDef daemon = leaf("daemon", "Manage the background daemon");
  daemon.subcommands = {leaf("start", "Start the daemon"), leaf("stop", "Stop the daemon"),
                        leaf("status", "Show daemon status")};

  CommandDef root = leaf("vesko", "P2P distributed encrypted storage");
  root.has_version = true;
  root.subcommands = {
      leaf("init", "Initialize a new vesko network"),
      leaf("backup", "Backup a file or folder to the local store",
           {{"path", "PATH", "", true, false, "Path to the file or directory to backup"}}),
      leaf("restore", "Restore files from the local store",
           {{"path", "PATH", "", true, false, "Directory to restore files into"},
            {"from", "FROM", "from", false, true,
             "Optional: restore from a specific node (Phase 2)"}}),
      leaf("status", "Show network and backup status"),
      leaf("sync", "Sync with other nodes on the LAN"),
      leaf("nodes", "List discovered nodes on the LAN"),
      leaf("join", "Join an existing network",
           {{"network_id", "NETWORK_ID", "", true, true,
             "Network ID to join (from another node's config)"}}),
      std::move(daemon),
  };
  return root;
}

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  ArgParser parser(build_cli_command(), kVersion, program_name(args));
  std::vector<std::string> all = args;
  if (all.empty()) all.emplace_back("vesko");
  auto parsed = parser.parse(all);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  Matches& m = std::get<Matches>(parsed);

  // The parser rules these out; kept so that a definition and mapping out of step fail as usage
  // errors, not as crashes.
  auto missing = [&](const char* id) {
    return parser.usage_error(
        m.path, std::string("the following required argument was not provided: ") + id);
  };
  auto value = [&](const char* id) -> std::optional<std::string> {
    auto it = m.values.find(id);
    if (it == m.values.end()) return std::nullopt;
    return it->second;
  };
  if (m.path.empty())
    return parser.usage_error({}, "a subcommand is required but one was not provided");
  const std::string& name = m.path[0];
  auto unknown = [&](std::vector<std::string> at, const std::string& n) {
    return parser.usage_error(at, "the subcommand '" + n + "' wasn't recognized");
  };
  if (name == "init") return Cli{Init{}};
  if (name == "backup") {
    auto p = value("path");
    if (!p) return missing("path");
    return Cli{Backup{std::filesystem::path(*p)}};
  }
  if (name == "restore") {
    auto p = value("path");
    if (!p) return missing("path");
    return Cli{Restore{std::filesystem::path(*p), value("from")}};
  }
  if (name == "status") return Cli{Status{}};
  if (name == "sync") return Cli{Sync{}};
  if (name == "nodes") return Cli{Nodes{}};
  if (name == "join") {
    auto id = value("network_id");
    if (!id) return missing("network_id");
    return Cli{Join{*id}};
  }
  if (name == "daemon") {
    if (m.path.size() < 2)
      return parser.usage_error(m.path, "a subcommand is required but one was not provided");
    const std::string& action = m.path[1];
    if (action == "start") return Cli{Daemon{DaemonCommands::Start}};
    if (action == "stop") return Cli{Daemon{DaemonCommands::Stop}};
    if (action == "status") return Cli{Daemon{DaemonCommands::Status}};
    return unknown({"daemon"}, action);
  }
  return unknown({}, name);
}

CommandResult dispatch(Runtime& rt, Cli cli) {
  struct Visitor {
    Runtime& rt;
    CommandResult operator()(Init&) { return run_init(rt); }
    CommandResult operator()(Backup& c) { return run_backup(rt, c.path); }
    CommandResult operator()(Restore& c) { return run_restore(rt, c.path, c.from); }
    CommandResult operator()(Status&) { return run_status(rt); }
    CommandResult operator()(Sync&) { return run_sync(rt); }
    CommandResult operator()(Nodes&) { return run_nodes(rt); }
    CommandResult operator()(Join& c) { return run_join(rt, c.network_id); }
    CommandResult operator()(Daemon& c) {
      switch (c.action) {
        case DaemonCommands::Start:
          return daemon_start(rt);
        case DaemonCommands::Stop:
          return daemon_stop(rt);
        case DaemonCommands::Status:
          return daemon_status(rt);
      }
      return daemon_status(rt);
    }
  };
  // Every command finds its files below the home folder: a variable that cannot name it must
  // not send any of them to another.
  if (auto problem = core::unusable_home_variable()) return fail(*problem);
  return std::visit(Visitor{rt}, cli.command);
}

CommandError not_initialized_error() {
  return CommandError::plain("Not initialized. Run 'vesko init' first.");
}

CommandError invalid_password_error() { return CommandError::plain("Invalid password"); }

}  // namespace vesko::cli
