/*
 * Holds the table of commands and the lookups over it and over parsed argument values. commands()
 * exposes the top-level rows, and find_command() walks from them down through subcommands, one
 * name per level. The rows are constant and live as long as the program, so the pointers and spans
 * handed out stay valid while commands run.
 */
#include "cli/commands.hpp"

#include <algorithm>

namespace vesko::cli {
namespace {

// Designated initializers must follow the order of the fields in Command, and a field left out
// takes its default there. `init` and `daemon stop` therefore need nothing of the node and run
// even when it is not initialised, while `daemon` itself has no function. An argument's `id` is
// the key its command later uses to read the value from Args, so the two must change together.
const std::vector<Command> kCommands = {
    {.name = "init", .about = "Initialize a new vesko network", .run = run_init},
    {.name = "backup",
     .about = "Backup a file or folder to the local store",
     .args = {{.id = "path",
               .value_name = "PATH",
               .required = true,
               .help = "Path to the file or directory to backup"}},
     .needs = Needs::Config | Needs::Key | Needs::Store,
     .when_uninitialized = Missing::Fail,
     .run = run_backup},
    {.name = "restore",
     .about = "Restore files from the local store",
     .args = {{.id = "path",
               .value_name = "PATH",
               .required = true,
               .help = "Directory to restore files into"},
              {.id = "from",
               .value_name = "FROM",
               .long_name = "from",
               .text = true,
               .help = "Optional: restore from a specific node (Phase 2)"}},
     .needs = Needs::Config | Needs::Key | Needs::ReadStore,
     .when_uninitialized = Missing::Fail,
     .run = run_restore},
    {.name = "status",
     .about = "Show network and backup status",
     .needs = Needs::Config | Needs::ReadStore,
     .when_uninitialized = Missing::Tell,
     .run = run_status},
    {.name = "sync",
     .about = "Sync with other nodes on the LAN",
     .needs = Needs::Config | Needs::Key | Needs::Store | Needs::Network,
     .when_uninitialized = Missing::Tell,
     .run = run_sync},
    {.name = "nodes",
     .about = "List discovered nodes on the LAN",
     .needs = Needs::Config | Needs::Key | Needs::Network,
     .when_uninitialized = Missing::Tell,
     .run = run_nodes},
    // join reads and rewrites config.json itself, after asking; the key only proves the password.
    {.name = "join",
     .about = "Join an existing network",
     .args = {{.id = "network_id",
               .value_name = "NETWORK_ID",
               .required = true,
               .text = true,
               .help = "Network ID to join (from another node's config)"}},
     .needs = Needs::Key,
     .when_uninitialized = Missing::Tell,
     .uninitialized = "Not initialized. Run 'vesko init' first, then use 'vesko join'.",
     .run = run_join},
    {.name = "daemon",
     .about = "Manage the background daemon",
     .subcommands = {{.name = "start",
                      .about = "Start the daemon",
                      .when_uninitialized = Missing::Tell,
                      .run = daemon_start},
                     {.name = "stop", .about = "Stop the daemon", .run = daemon_stop},
                     {.name = "status", .about = "Show daemon status", .run = daemon_status}}},
};

}  // namespace

const std::string& Args::operator[](std::string_view id) const {
  // Static because the function returns a reference, which must not point at a local that is gone.
  // A found value is returned by reference into `values` and lasts only as long as that map entry.
  static const std::string kAbsent;
  auto it = values.find(std::string(id));
  return it == values.end() ? kAbsent : it->second;
}

// Unlike operator[], this tells an argument that was not given from one given as an empty string.
std::optional<std::string> Args::optional(std::string_view id) const {
  auto it = values.find(std::string(id));
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::span<const Command> commands() { return kCommands; }

// For {"daemon", "stop"} the first pass finds `daemon` and narrows the rows to its three
// subcommands, and the second finds `stop` among them. An empty path gives null, and so does a
// name following a command without subcommands, since there are no rows left to match.
const Command* find_command(std::span<const std::string> path) {
  std::span<const Command> rows = commands();
  const Command* found = nullptr;
  for (const std::string& name : path) {
    auto it =
        std::find_if(rows.begin(), rows.end(), [&](const Command& c) { return c.name == name; });
    if (it == rows.end()) return nullptr;
    // Points at the table's own element, not a copy, so it still holds after `rows` moves down a
    // level.
    found = &*it;
    rows = found->subcommands;
  }
  return found;
}

}  // namespace vesko::cli
