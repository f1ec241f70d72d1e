// The node's home folder and the names inside it. Computed afresh at every call (the environment
// may change between calls; nothing is cached).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesko::core {

inline constexpr std::string_view CONFIG_FILE_NAME = "config.json";
inline constexpr std::string_view KEYFILE_NAME = "keyfile";
inline constexpr std::string_view DATA_DIR_NAME = "data";
inline constexpr std::string_view INDEX_DB_NAME = "index.db";
inline constexpr std::string_view DAEMON_PID_NAME = "daemon.pid";

// VESKO_HOME when it is set to non-empty valid UTF-8 (unchanged: it may be relative); else the
// user's home folder (HOME when non-empty, else the password database's non-empty entry) joined
// with ".vesko"; else the relative ".vesko".
std::filesystem::path home_dir();

// Why VESKO_HOME cannot name the home folder: set to text that is not valid UTF-8, where
// home_dir() would quietly use the default folder, another node's store. None when it is unset
// or valid. The text names the variable and shows its value (invalid bytes as U+FFFD).
std::optional<std::string> unusable_home_variable();

// home_dir() / "keyfile".
std::filesystem::path keyfile_path();

}  // namespace vesko::core
