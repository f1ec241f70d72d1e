#include "vesko-core/fs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace vesko::core {

namespace fs = std::filesystem;

namespace {

tl::unexpected<base::IoError> os_fail(int code) {
  return tl::unexpected(base::IoError::from_errno(code));
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool path_within(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  if (folder == "/") return path.starts_with('/');
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

base::IoStatus create_dir_all(const fs::path& path, mode_t mode) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_dir(path)) return {};
    return os_fail(err);
  }
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return os_fail(err);
  if (auto s = create_dir_all(parent, mode); !s) return s;
  if (::mkdir(path.c_str(), mode) == 0) return {};
  err = errno;
  if (is_dir(path)) return {};
  return os_fail(err);
}

}  // namespace vesko::core
