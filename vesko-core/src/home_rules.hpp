// The home folder rule over its three inputs, apart from the process environment.
#pragma once

#include <filesystem>

namespace vesko::core::detail {

// Each input may be null (unset).
std::filesystem::path resolve_home(const char* vesko_home, const char* home,
                                   const char* passwd_dir);

}  // namespace vesko::core::detail
