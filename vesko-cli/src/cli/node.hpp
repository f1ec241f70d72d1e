// The node one command works on, opened as far as the command's row (commands.hpp) says and no
// further: its configuration before the command runs, its key and its store when the command
// first asks for them (backup walks its folder while the key is derived). This is the one place
// that unlocks the key, opens the store for a command and answers a node that is not initialised.
//
// Used on the main thread only, for one command. What it opened goes with it: the key is wiped,
// and the store closes (flushing its index) once no other copy of it is left.
#pragma once

#include <optional>

#include "cli/command_error.hpp"
#include "cli/commands.hpp"
#include "vesko-core/config.hpp"
#include "vesko-core/secret.hpp"
#include "vesko-core/store.hpp"

namespace vesko::cli {

class Runtime;

class Node {
 public:
  Node(const Command& command, Runtime& runtime) : command_(command), runtime_(runtime) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // For a row that needs Config: config.json as the command found it.
  const core::Config& config() const { return *config_; }

  // "Password: ", then the key file (unlock_master_key), once; later calls do nothing. Refused
  // for a row that does not need Key.
  CommandResult unlock();
  // After unlock().
  const core::MasterKey& key() const { return *key_; }

  // The store of the home folder, once: for writing when the row needs Store, for reading only
  // when it needs ReadStore (refused otherwise). The store's own error, causes and all.
  CommandResult open_store();
  // After open_store().
  core::Store& store() { return *store_; }

  // For a row that needs Network: the runtime the network task runs on.
  Runtime& runtime() const { return runtime_; }

 private:
  friend CommandResult run_command(const Command& command, const Args& args, Runtime& runtime);

  // Reads what the row needs before the command runs: false when the node is not initialised.
  // A config.json that is there but cannot be loaded is an error naming it.
  tl::expected<bool, CommandError> read_config();
  CommandError undeclared(std::string_view need) const;

  const Command& command_;
  Runtime& runtime_;
  std::optional<core::Config> config_;
  std::optional<core::MasterKey> key_;
  std::optional<core::Store> store_;
};

// Runs one command as its row says: a home variable that cannot name the home folder is refused
// (every command finds its files there, and none may send them to another), the node is read and
// answered when not initialised, then the row's function runs; its outcome is returned unchanged.
CommandResult run_command(const Command& command, const Args& args, Runtime& runtime);

}  // namespace vesko::cli
