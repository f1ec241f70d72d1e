#include "cli/commands.hpp"

namespace vesko::cli {

CommandResult run_init(Runtime&) { return not_available("init"); }

}  // namespace vesko::cli
