// The value a command returns on failure: one message and an ordered chain of causes, nearest
// first. The program entry prints it as the error report; nothing else does.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "vesko-core/error.hpp"

namespace vesko::cli {

struct CommandError {
  std::string message;
  std::vector<std::string> causes;
  int exit_status = 1;  // the process's, after the report

  static CommandError plain(std::string message) { return CommandError{std::move(message), {}}; }
};

using CommandResult = tl::expected<void, CommandError>;

// A CoreError keeps its display text and its chain of causes.
inline CommandError from_core_error(const core::CoreError& e) {
  return CommandError{e.display(), e.causes()};
}

// A bare I/O error: its text alone, no cause.
inline CommandError from_io_error(const base::IoError& e) {
  return CommandError::plain(e.display());
}

inline tl::unexpected<CommandError> fail(std::string message) {
  return tl::unexpected(CommandError::plain(std::move(message)));
}

// The end of a command that SIGINT or SIGTERM stopped (base/interrupt.hpp): one line, what was
// done before the stop, and the status a shell gives a process that signal ended (130, 143).
CommandError interrupted(int signal_number, std::string_view done);

}  // namespace vesko::cli
