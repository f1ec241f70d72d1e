// Small file helpers with the OS's own error numbers (never std::filesystem's wrapped texts).
// The general ones (descriptor owner, whole reads and writes, atomic replace) are base's: include
// them from there.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"

namespace vesko::core {

// Whether `path` is `folder` or lies below it, judged on the texts of two canonical paths
// (no "." or "..", no trailing "/"); "/" holds everything, the empty folder nothing.
bool path_within(std::string_view path, std::string_view folder);

// Opens `relative` (names joined by "/", none of them "." or "..", no leading "/") below the
// folder open as `dir`, following no symbolic link in any of its components, so nothing that
// replaces a folder on the way with a link can lead the open outside `dir`. `flags` are open(2)'s.
// Fails with ELOOP (or ENOTDIR) where a link stands in the way, else with open's own error.
base::IoResult<base::UniqueFd> open_below(int dir, std::string_view relative, int flags);

// mkdir -p: every folder it creates gets `mode` less the umask; an existing folder keeps its
// mode. An existing folder, or a link to one, is no error; anything else in
// the way fails with mkdir's own error ("File exists"). The empty path is no-op.
base::IoStatus create_dir_all(const std::filesystem::path& path, mode_t mode = 0777);

// The mode of what a node keeps below its home folder: its own user's alone.
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

}  // namespace vesko::core
