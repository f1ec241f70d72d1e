#include "cli/commands.hpp"

namespace vesko::cli {

CommandResult run_status(Runtime&) { return not_available("status"); }

}  // namespace vesko::cli
