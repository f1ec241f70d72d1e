/*
 * Builds the failure value of a command that a signal stopped: the message names SIGINT or
 * SIGTERM, and the exit status derived from the signal replaces the default 1.
 */
#include "cli/command_error.hpp"

#include <signal.h>

#include "base/interrupt.hpp"

namespace vesko::cli {

CommandError interrupted(int signal_number, std::string_view done) {
  const char* name = signal_number == SIGINT    ? "SIGINT"
                     : signal_number == SIGTERM ? "SIGTERM"
                                                : "a signal";
  CommandError e =
      CommandError::plain("Interrupted by " + std::string(name) + ": " + std::string(done));
  e.exit_status = base::exit_status_for(signal_number);
  return e;
}

}  // namespace vesko::cli
