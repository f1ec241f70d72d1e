// The node configuration, kept in home_dir()/"config.json" as two-space-indented JSON.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vesko-core/error.hpp"

namespace vesko::core {

// "**/node_modules/**", "**/.git/**", "**/target/**", "**/.cache/**", "**/Downloads/**".
std::vector<std::string> default_exclude_patterns();

struct Config {
  std::string network_id;
  std::string node_id;
  std::string node_name;
  std::vector<std::filesystem::path> backup_paths;
  std::vector<std::string> exclude_patterns = default_exclude_patterns();

  // Whether config.json's status can be read (following links); never fails.
  static bool exists();
  // NotInitialized when config.json's status cannot be read; Io when it cannot be read or is not
  // UTF-8; Serialization when it does not parse.
  static CoreResult<Config> load();
  // Creates the home folder if needed and replaces config.json whole (temporary file, sync,
  // rename). Serialization when a backup path is not UTF-8, before anything is written.
  CoreResult<void> save() const;

  // The file's text and its reading, apart from the file.
  static CoreResult<Config> from_json(std::string_view text);
  CoreResult<std::string> to_json() const;

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace vesko::core
