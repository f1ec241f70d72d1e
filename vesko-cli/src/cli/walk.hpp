// The folder walk of `backup`: depth first, a folder before its contents, in the order the
// operating system lists entries. No symbolic link is followed or yielded, excluded folders are
// never listed, and whatever cannot be read is skipped without a word.
//
// Each folder's entries are read in full when it is reached, so at most one folder is open at a
// time however deep the tree.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/glob.hpp"

namespace vesko::cli {

enum class EntryType { File, Folder, Symlink, Other };

struct WalkItem {
  std::filesystem::path path;  // the walked folder joined with the names below it
  EntryType type = EntryType::File;
};

class BackupWalk {
 public:
  BackupWalk(std::filesystem::path root, const std::vector<std::string>& exclude_patterns);

  // The next regular file that no pattern excludes, or none at the end of the walk.
  std::optional<WalkItem> next();

 private:
  struct Pending {
    std::string path;
    EntryType type;
  };
  void list_folder(const std::string& folder);

  ExcludeRules rules_;
  // Entries still to visit; the back is visited next. A folder's entries are pushed in
  // reverse so they come out in listing order.
  std::vector<Pending> stack_;
};

inline std::optional<WalkItem> backup_walk_next(BackupWalk& walk) { return walk.next(); }

}  // namespace vesko::cli
