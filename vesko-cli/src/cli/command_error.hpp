// The value a command returns on failure: one message and an ordered chain of causes, nearest
// first. The program entry prints it as the error report; nothing else does.
#pragma once

#include <tl/expected.hpp>

#include <string>
#include <vector>

namespace vesko::cli {

struct CommandError {
  std::string message;
  std::vector<std::string> causes;

  static CommandError plain(std::string message) { return CommandError{std::move(message), {}}; }
};

using CommandResult = tl::expected<void, CommandError>;

inline tl::unexpected<CommandError> fail(std::string message) {
  return tl::unexpected(CommandError::plain(std::move(message)));
}

}  // namespace vesko::cli
