// Loading config.json for a command: a missing file means the node is not initialised, which
// the command's row answers (commands.hpp); a file that is there but cannot be read or parsed is
// an error that names it, never mistaken for a node without configuration.
#pragma once

#include <optional>
#include <tl/expected.hpp>

#include "cli/command_error.hpp"
#include "vesko-core/config.hpp"

namespace vesko::cli {

// None when config.json is absent; the error names the file and carries the load error.
tl::expected<std::optional<core::Config>, CommandError> load_node_config();

}  // namespace vesko::cli
