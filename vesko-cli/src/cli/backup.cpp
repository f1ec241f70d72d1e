#include "cli/commands.hpp"

namespace vesko::cli {

CommandResult run_backup(Runtime&, const std::filesystem::path&) { return not_available("backup"); }

}  // namespace vesko::cli
