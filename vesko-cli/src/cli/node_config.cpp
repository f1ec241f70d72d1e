/*
 * Sorts the load result into two layers: the optional tells a configuration from a node that is
 * not initialised, while the expected carries every other load error, with its causes and the
 * file's path.
 */
#include "cli/node_config.hpp"

#include "cli/text.hpp"
#include "vesko-core/home.hpp"

namespace vesko::cli {

tl::expected<std::optional<core::Config>, CommandError> load_node_config() {
  auto config = core::Config::load();
  if (config) return std::optional<core::Config>(std::move(*config));
  if (config.error().kind() == core::CoreError::Kind::NotInitialized)
    return std::optional<core::Config>();
  const auto path = core::config_path(core::home_dir());
  return tl::unexpected(
      CommandError{"Cannot load " + shown_text(path.native()) + ": " + config.error().display(),
                   config.error().causes()});
}

}  // namespace vesko::cli
