// The node's home folder and every path inside it: nothing else joins a name to the home folder.
// The folder is computed afresh at every call (the environment may change between calls; nothing
// is cached).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesko::core {

// VESKO_HOME when it is set to non-empty valid UTF-8 (unchanged: it may be relative); else the
// user's home folder (HOME when non-empty, else the password database's non-empty entry) joined
// with ".vesko"; else the relative ".vesko".
std::filesystem::path home_dir();

// Why VESKO_HOME cannot name the home folder: set to text that is not valid UTF-8, where
// home_dir() would quietly use the default folder, another node's store. None when it is unset
// or valid. The text names the variable and shows its value (invalid bytes as U+FFFD).
std::optional<std::string> unusable_home_variable();

// The paths below a home folder `home`, as given (relative stays relative).
std::filesystem::path config_path(const std::filesystem::path& home);   // <home>/config.json
std::filesystem::path keyfile_path(const std::filesystem::path& home);  // <home>/keyfile
std::filesystem::path data_path(const std::filesystem::path& home);     // <home>/data, the chunks
std::filesystem::path index_path(const std::filesystem::path& home);    // <home>/index.db
std::filesystem::path pid_path(const std::filesystem::path& home);      // <home>/daemon.pid

// keyfile_path(home_dir()).
std::filesystem::path keyfile_path();

}  // namespace vesko::core
