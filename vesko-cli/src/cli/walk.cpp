#include "cli/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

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

}  // namespace

BackupWalk::BackupWalk(std::filesystem::path root, const std::vector<std::string>& exclude_patterns)
    : rules_(exclude_patterns) {
  std::string p = root.string();
  if (auto t = lstat_type(p)) stack_.push_back({std::move(p), *t});
}

void BackupWalk::list_folder(const std::string& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return;
  const std::size_t first = stack_.size();
  const std::string prefix = folder.ends_with('/') ? folder : folder + '/';
  while (const dirent* e = ::readdir(dir.get())) {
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
    if (!type) continue;
    stack_.push_back({std::move(path), *type});
  }
  std::reverse(stack_.begin() + static_cast<std::ptrdiff_t>(first), stack_.end());
}

std::optional<WalkItem> BackupWalk::next() {
  while (!stack_.empty()) {
    Pending entry = std::move(stack_.back());
    stack_.pop_back();
    if (rules_.is_excluded(entry.path)) continue;
    if (entry.type == EntryType::Folder) {
      list_folder(entry.path);
      continue;
    }
    if (entry.type == EntryType::File) return WalkItem{std::move(entry.path), entry.type};
  }
  return std::nullopt;
}

}  // namespace vesko::cli
