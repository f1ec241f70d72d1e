#include "cli/commands.hpp"

namespace vesko::cli {

CommandResult run_sync(Runtime&) { return not_available("sync"); }

}  // namespace vesko::cli
