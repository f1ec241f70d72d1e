#include "cli/commands.hpp"

namespace vesko::cli {

CommandResult run_nodes(Runtime&) { return not_available("nodes"); }

}  // namespace vesko::cli
