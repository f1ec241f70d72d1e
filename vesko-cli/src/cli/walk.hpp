// The folder walk of `backup`: depth first, a folder before its contents, in the order the
// operating system lists entries. No symbolic link is followed or yielded and excluded folders
// are never listed.
//
// The exclude patterns see only what lies below the walked folder: each entry is tested as its
// path below that folder with a leading "/" (so "/a/b" for <folder>/a/b), and the folder itself
// is never tested, so the names of the folder and of those above it never exclude anything.
//
// What cannot be backed up is yielded as a problem rather than left out in silence: a folder that
// cannot be listed, and a file or folder whose name is not valid UTF-8 (index keys are text; the
// lossy form would merge distinct names). The store's home folder, when given, is left out with
// everything below it: backing up the store into itself would let a restore overwrite it.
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
  // Why this entry cannot be backed up, as the text after "Failed to backup <path>: "; none for a
  // regular file to back up.
  std::optional<std::string> problem;
};

class BackupWalk {
 public:
  // `root` and `leave_out` are canonical paths; an empty `leave_out` leaves nothing out.
  BackupWalk(std::filesystem::path root, const std::vector<std::string>& exclude_patterns,
             std::filesystem::path leave_out = {});

  // The next regular file that no pattern excludes, or the next problem; none at the end.
  std::optional<WalkItem> next();

 private:
  struct Pending {
    std::string path;
    EntryType type;
  };
  // The errno when the folder cannot be listed (entries read before a failure stay queued).
  int list_folder(const std::string& folder);
  // The entry's path below the root, with a leading "/".
  std::string_view below_root(const std::string& path) const;

  ExcludeRules rules_;
  std::string root_;
  std::string leave_out_;
  // Entries still to visit; the back is visited next. A folder's entries are pushed in
  // reverse so they come out in listing order.
  std::vector<Pending> stack_;
};

inline std::optional<WalkItem> backup_walk_next(BackupWalk& walk) { return walk.next(); }

}  // namespace vesko::cli
