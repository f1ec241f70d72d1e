#include "cli/commands.hpp"

namespace vesko::cli {

CommandResult run_join(Runtime&, const std::string&) { return not_available("join"); }

}  // namespace vesko::cli
