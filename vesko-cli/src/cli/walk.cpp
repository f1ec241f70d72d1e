/*
 * Walks a folder tree depth first and hands out one regular file, or one problem, per call of
 * next. Pending entries sit on a stack: next pops one, filters it, and either returns it or has
 * list_folder push the folder's children on top. A pending subfolder shares its parent's open
 * descriptor and is later opened by name relative to it. Links and special files are passed over
 * in silence, and a root that cannot be examined yields an empty walk.
 */
#include "cli/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>

#include "cli/text.hpp"
#include "vesko-core/error.hpp"
#include "vesko-core/fs.hpp"

namespace vesko::cli {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Folder;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

std::optional<EntryType> lstat_type(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return type_of_mode(st.st_mode);
}

std::string_view last_name(std::string_view path) {
  const std::size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

WalkItem problem(std::string path, EntryType type, std::string why) {
  return WalkItem{std::move(path), type, std::move(why)};
}

std::string io_problem(int err) {
  return core::CoreError(base::IoError::from_errno(err)).display();
}

}  // namespace

BackupWalk::BackupWalk(std::filesystem::path root, const std::vector<std::string>& exclude_patterns,
                       std::filesystem::path leave_out)
    : rules_(exclude_patterns), root_(root.string()), leave_out_(leave_out.string()) {
  if (core::path_within(root_, leave_out_)) return;
  if (auto t = lstat_type(AT_FDCWD, root_.c_str())) stack_.push_back({root_, *t, nullptr});
}

// With root "/home/a", "/home/a/x/y" gives "/x/y". The root "/" is handled apart because cutting
// its one byte would lose the leading slash.
std::string_view BackupWalk::below_root(const std::string& path) const {
  if (root_ == "/") return path;
  return std::string_view(path).substr(std::min(root_.size(), path.size()));
}

std::optional<std::string> BackupWalk::list_folder(Pending& folder) {
  // The walked folder by its path; every other one by its name in its parent, as what the walk
  // listed there: a link that has taken its place since is not followed.
  auto fd = std::make_shared<base::UniqueFd>(
      folder.parent ? ::openat(folder.parent->get(), std::string(last_name(folder.path)).c_str(),
                               kFolderFlags)
                    : ::open(folder.path.c_str(), kFolderFlags));
  if (!*fd) {
    const int err = errno;
    if (folder.parent && (err == ELOOP || err == ENOTDIR))
      return "replaced during the backup by something that is not a folder; not followed";
    return io_problem(err);
  }
  // The parent is not needed once this folder is open; its descriptor can close when the last
  // entry sharing it lets go.
  folder.parent.reset();
  if (!root_fd_) root_fd_ = fd;
  const std::size_t first = stack_.size();
  const std::string prefix = folder.path.ends_with('/') ? folder.path : folder.path + '/';
  alignas(dirent64) std::byte buf[32768];
  std::optional<std::string> failed;
  for (;;) {
    const ssize_t got = ::getdents64(fd->get(), buf, sizeof buf);
    if (got <= 0) {
      if (got < 0) failed = io_problem(errno);
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      // Advanced before the checks below, so that a skipped entry is still stepped over.
      at += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::optional<EntryType> type;
      switch (e->d_type) {
        case DT_REG:
          type = EntryType::File;
          break;
        case DT_DIR:
          type = EntryType::Folder;
          break;
        case DT_LNK:
          type = EntryType::Symlink;
          break;
        // Some file systems leave the type out of the listing, so it has to be looked up.
        case DT_UNKNOWN:
          type = lstat_type(fd->get(), e->d_name);
          break;
        default:
          type = EntryType::Other;
          break;
      }
      if (!type) continue;  // vanished since the listing
      // Only folders are opened relative to this descriptor later, so a waiting file does not keep
      // it open.
      stack_.push_back(
          {prefix + std::string(name), *type, *type == EntryType::Folder ? fd : nullptr});
    }
  }
  // The stack pops from its end: a, b, c pushed in listing order become c, b, a, and a comes out
  // first. After a failed read the entries already listed stay and are still walked.
  std::reverse(stack_.begin() + static_cast<std::ptrdiff_t>(first), stack_.end());
  return failed;
}

std::optional<WalkItem> BackupWalk::next() {
  while (!stack_.empty()) {
    Pending entry = std::move(stack_.back());
    stack_.pop_back();
    const bool is_root = entry.path == root_;
    // The root is exempt from the patterns. An excluded folder is dropped before it is opened, so
    // nothing below it is visited.
    if (!is_root && rules_.is_excluded(below_root(entry.path), entry.path)) continue;
    if (entry.type != EntryType::File && entry.type != EntryType::Folder) continue;
    if (core::path_within(entry.path, leave_out_)) continue;
    // Below the root only the last name is tested, since the folders above it passed this check
    // before they were listed.
    if (!is_valid_utf8(is_root ? std::string_view(entry.path) : last_name(entry.path)))
      return problem(std::move(entry.path), entry.type, "the name is not valid UTF-8");
    if (entry.type == EntryType::Folder) {
      if (auto why = list_folder(entry))
        return problem(std::move(entry.path), entry.type, std::move(*why));
      continue;
    }
    return WalkItem{std::move(entry.path), entry.type, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace vesko::cli
