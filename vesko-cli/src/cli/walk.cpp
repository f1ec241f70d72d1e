#include "cli/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "cli/text.hpp"
#include "vesko-core/error.hpp"
#include "vesko-core/fs.hpp"

namespace vesko::cli {
namespace {

EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Folder;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

std::optional<EntryType> lstat_type(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return type_of_mode(st.st_mode);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string_view last_name(std::string_view path) {
  const std::size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

WalkItem problem(std::string path, EntryType type, std::string why) {
  return WalkItem{std::move(path), type, std::move(why)};
}

}  // namespace

BackupWalk::BackupWalk(std::filesystem::path root, const std::vector<std::string>& exclude_patterns,
                       std::filesystem::path leave_out)
    : rules_(exclude_patterns), root_(root.string()), leave_out_(leave_out.string()) {
  if (core::path_within(root_, leave_out_)) return;
  if (auto t = lstat_type(root_)) stack_.push_back({root_, *t});
}

std::string_view BackupWalk::below_root(const std::string& path) const {
  if (root_ == "/") return path;
  return std::string_view(path).substr(std::min(root_.size(), path.size()));
}

int BackupWalk::list_folder(const std::string& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return errno;
  const std::size_t first = stack_.size();
  const std::string prefix = folder.ends_with('/') ? folder : folder + '/';
  int failed = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      failed = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = prefix + std::string(name);
    std::optional<EntryType> type;
    switch (e->d_type) {
      case DT_REG: type = EntryType::File; break;
      case DT_DIR: type = EntryType::Folder; break;
      case DT_LNK: type = EntryType::Symlink; break;
      case DT_UNKNOWN: type = lstat_type(path); break;
      default: type = EntryType::Other; break;
    }
    if (!type) continue;  // vanished since the listing
    stack_.push_back({std::move(path), *type});
  }
  std::reverse(stack_.begin() + static_cast<std::ptrdiff_t>(first), stack_.end());
  return failed;
}

std::optional<WalkItem> BackupWalk::next() {
  while (!stack_.empty()) {
    Pending entry = std::move(stack_.back());
    stack_.pop_back();
    const bool is_root = entry.path == root_;
    if (!is_root && rules_.is_excluded(below_root(entry.path))) continue;
    if (entry.type != EntryType::File && entry.type != EntryType::Folder) continue;
    if (core::path_within(entry.path, leave_out_)) continue;
    if (!is_utf8(is_root ? std::string_view(entry.path) : last_name(entry.path)))
      return problem(std::move(entry.path), entry.type, "the name is not valid UTF-8");
    if (entry.type == EntryType::Folder) {
      if (const int err = list_folder(entry.path))
        return problem(std::move(entry.path), entry.type, core::CoreError(core::IoError::from_errno(err)).display());
      continue;
    }
    return WalkItem{std::move(entry.path), entry.type, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace vesko::cli
