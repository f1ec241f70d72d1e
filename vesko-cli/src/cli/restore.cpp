#include "cli/commands.hpp"

namespace vesko::cli {

CommandResult run_restore(Runtime&, const std::filesystem::path&, const std::optional<std::string>&) { return not_available("restore"); }

}  // namespace vesko::cli
