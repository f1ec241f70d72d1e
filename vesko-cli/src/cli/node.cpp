/*
 * Runs one command under the needs its table row declares. run_command checks the home variable,
 * lets read_config decide whether the node is initialized, and then calls the command, which asks
 * the Node for the key or store when it wants them. Both are obtained at most once per Node, and
 * asking for one the row does not declare is an error.
 */
#include "cli/node.hpp"

#include "cli/node_config.hpp"
#include "cli/output.hpp"
#include "cli/password.hpp"
#include "vesko-core/home.hpp"

namespace vesko::cli {

CommandError Node::undeclared(std::string_view need) const {
  return CommandError::plain("the command table gives '" + std::string(command_.name) + "' no " +
                             std::string(need));
}

tl::expected<bool, CommandError> Node::read_config() {
  if (needs(command_.needs, Needs::Config)) {
    auto loaded = load_node_config();
    if (!loaded) return tl::unexpected(std::move(loaded.error()));
    config_ = std::move(*loaded);
    // An empty result is no error: it means the node is not initialized, and run_command picks the
    // response.
    return config_.has_value();
  }
  // A row that reads no configuration asks only whether the node was made.
  return command_.when_uninitialized == Missing::Run || core::Config::exists();
}

// A repeated call returns at once, without asking for the password again. After a failure key_
// stays empty, so a later call tries anew.
CommandResult Node::unlock() {
  if (key_) return {};
  if (!needs(command_.needs, Needs::Key)) return tl::unexpected(undeclared("key"));
  auto key = unlock_master_key();
  if (!key) return tl::unexpected(std::move(key.error()));
  key_ = std::move(*key);
  return {};
}

CommandResult Node::open_store() {
  if (store_) return {};
  // A row that declares both store needs gets the writable one.
  const bool writing = needs(command_.needs, Needs::Store);
  if (!writing && !needs(command_.needs, Needs::ReadStore))
    return tl::unexpected(undeclared("store"));
  auto opened = writing ? core::Store::open() : core::Store::open_read_only();
  if (!opened) return tl::unexpected(from_core_error(opened.error()));
  store_ = std::move(*opened);
  return {};
}

CommandResult run_command(const Command& command, const Args& args, Runtime& runtime) {
  if (auto problem = core::unusable_home_variable()) return fail(*problem);
  Node node(command, runtime);
  auto initialized = node.read_config();
  if (!initialized) return tl::unexpected(std::move(initialized.error()));
  if (!*initialized) {
    switch (command.when_uninitialized) {
      // The command runs all the same, and must cope with an empty configuration.
      case Missing::Run:
        break;
      case Missing::Fail:
        return fail(std::string(command.uninitialized));
      case Missing::Tell:
        print_out(std::string(command.uninitialized) + "\n");
        return {};
    }
  }
  return command.run(node, args);
}

}  // namespace vesko::cli
