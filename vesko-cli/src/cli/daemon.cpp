#include "cli/commands.hpp"

namespace vesko::cli {

CommandResult daemon_start(Runtime&) { return not_available("daemon start"); }
CommandResult daemon_stop(Runtime&) { return not_available("daemon stop"); }
CommandResult daemon_status(Runtime&) { return not_available("daemon status"); }

}  // namespace vesko::cli
