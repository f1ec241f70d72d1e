/*
 * Moves this node to another network by rewriting network_id in its configuration. The change is
 * saved only after a "y" and a successful unlock, so a refusal or a failed unlock leaves the
 * configuration as it was. Naming the current network returns before either question.
 */
#include "cli/commands.hpp"
#include "cli/node.hpp"
#include "cli/output.hpp"
#include "cli/stdin_reader.hpp"
#include "cli/text.hpp"
#include "vesko-core/config.hpp"

namespace vesko::cli {

CommandResult run_join(Node& node, const Args& args) {
  const std::string& network_id = args["network_id"];
  auto current = core::Config::load();
  if (!current) return tl::unexpected(from_core_error(current.error()));
  if (current->network_id == network_id) {
    outf("Already part of network: {}\n", shown_text(network_id));
    return {};
  }
  outf("WARNING: This will change your network_id!\n  Current: {}\n  New:     {}\n\n",
       shown_text(current->network_id), shown_text(network_id));
  print_err("Continue? [y/N] ");

  // Read through the shared reader even on a terminal: a piped password on the next line must
  // stay available to the unlock step.
  auto line = StdinReader::shared().read_line();
  if (!line) return tl::unexpected(from_io_error(line.error()));
  std::string_view raw(reinterpret_cast<const char*>(line->data()), line->size());
  if (!is_valid_utf8(raw))
    return tl::unexpected(from_io_error(base::IoError::custom(
        base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  // Only "y" and "Y" lower-case to "y".
  std::string_view answer = trim_white_space(raw);
  // Any other answer, an empty line included, counts as no.
  if (answer != "y" && answer != "Y") {
    print_out("Aborted\n");
    return {};
  }

  if (auto unlocked = node.unlock(); !unlocked) return unlocked;

  // Loaded again because the prompts may have waited a long time: saving the first copy would undo
  // whatever was written to the configuration meanwhile.
  auto config = core::Config::load();
  if (!config) return tl::unexpected(from_core_error(config.error()));
  config->network_id = network_id;
  if (auto saved = config->save(); !saved) return tl::unexpected(from_core_error(saved.error()));

  outf("\nJoined network: {}\n\nRun 'vesko sync' to sync with other nodes.\n",
       shown_text(network_id));
  return {};
}

}  // namespace vesko::cli
