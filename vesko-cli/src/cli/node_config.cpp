#include "cli/node_config.hpp"

#include "cli/output.hpp"
#include "cli/password.hpp"
#include "cli/text.hpp"
#include "vesko-core/home.hpp"

namespace vesko::cli {

tl::expected<std::optional<core::Config>, CommandError> load_node_config() {
  auto config = core::Config::load();
  if (config) return std::optional<core::Config>(std::move(*config));
  if (config.error().kind() == core::CoreError::Kind::NotInitialized) return std::optional<core::Config>();
  const auto path = core::config_path(core::home_dir());
  return tl::unexpected(CommandError{"Cannot load " + shown_text(path.native()) + ": " + config.error().display(),
                                     config.error().causes()});
}

tl::expected<std::optional<core::Config>, CommandError> load_config_and_unlock() {
  auto loaded = load_node_config();
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  if (!*loaded) {
    print_out("Not initialized. Run 'vesko init' first.\n");
    return loaded;
  }
  if (auto key = unlock_master_key(); !key) return tl::unexpected(std::move(key.error()));
  return loaded;
}

}  // namespace vesko::cli
