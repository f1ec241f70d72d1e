/*
 * Opens files below a folder without following symbolic links, tests whether a path lies in a
 * folder, and creates folders with their parents. open_below prefers a single openat2 call and
 * otherwise walks the path one descriptor at a time.
 */
#include "vesko-core/fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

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

base::IoResult<base::UniqueFd> open_below(int dir, std::string_view relative, int flags) {
  // One call where the kernel can refuse every link on the way itself; else name by name.
  static std::atomic<bool> has_openat2{true};
  const std::string path(relative);
  // Shared by all threads. Relaxed order is enough, as a thread that reads a stale true merely
  // makes one more refused call and then falls back itself.
  if (has_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return base::UniqueFd(static_cast<int>(fd));
    // Older kernels lack the call; a sandbox may refuse it.
    if (errno != ENOSYS && errno != EPERM) return os_fail(errno);
    has_openat2.store(false, std::memory_order_relaxed);
  }
  base::UniqueFd folder;
  int at = dir;
  std::string_view rest = relative;
  // For "a/b/c" this opens a, then b below a; the last name, c, is opened after the loop with the
  // caller's flags.
  for (std::size_t cut; (cut = rest.find('/')) != std::string_view::npos;
       rest.remove_prefix(cut + 1)) {
    const std::string name(rest.substr(0, cut));
    base::UniqueFd next(
        ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return os_fail(errno);
    // The previous folder is closed only now, after the next was opened through it. The caller's
    // dir is never owned here and stays open.
    folder = std::move(next);
    at = folder.get();
  }
  base::UniqueFd fd(::openat(at, std::string(rest).c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_fail(errno);
  return fd;
}

// The character after the prefix must be a slash: "/a/b" holds "/a/b/c" and itself, but not
// "/a/bc". The folder is expected without a trailing slash, which is why "/" has its own case.
bool path_within(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  if (folder == "/") return path.starts_with('/');
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// Tries the last folder first and climbs only on ENOENT, so an existing parent costs one call. The
// mode goes to every folder created on the way; existing ones keep theirs.
base::IoStatus create_dir_all(const fs::path& path, mode_t mode) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_dir(path)) return {};
    return os_fail(err);
  }
  const fs::path parent = path.parent_path();
  // The root is its own parent, so this ends the recursion.
  if (parent.empty() || parent == path) return os_fail(err);
  if (auto s = create_dir_all(parent, mode); !s) return s;
  if (::mkdir(path.c_str(), mode) == 0) return {};
  err = errno;
  // Another process may have made the folder since the first attempt, which counts as success.
  if (is_dir(path)) return {};
  return os_fail(err);
}

}  // namespace vesko::core
