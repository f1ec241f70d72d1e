// The folder walk of `backup`: depth first, a folder before its contents, in the order the
// operating system lists entries. No symbolic link is followed or yielded and excluded folders
// are never listed.
//
// The walk cannot be led outside the walked folder: every folder is opened from its parent's
// descriptor, never following a link, so a folder that something else replaces with a symbolic
// link while the walk runs is a problem, not a way out. Files are yielded by path; open them from
// root_fd() the same way (core::open_below).
//
// Exclude patterns that begin with "/" are matched against the entry's absolute path; the others
// see only what lies below the walked folder: each entry is tested as its path below that folder
// with a leading "/" (so "/a/b" for <folder>/a/b). The folder itself is never tested, so the names
// of the folder and of those above it never exclude anything.
//
// What cannot be backed up is yielded as a problem rather than left out in silence: a folder that
// cannot be listed, and a file or folder whose name is not valid UTF-8 (index keys are text; the
// lossy form would merge distinct names). The store's home folder, when given, is left out with
// everything below it: backing up the store into itself would let a restore overwrite it.
//
// Each folder's entries are read in full when it is reached; a folder's descriptor stays open
// while folders found in it wait to be opened, so the walk holds about one descriptor per level
// of the folder it is in.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "cli/glob.hpp"

namespace vesko::cli {

enum class EntryType { File, Folder, Symlink, Other };

struct WalkItem {
  std::string path;  // the walked folder joined with the names below it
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

  // The walked folder, open as the walk found it once the walk has listed it (-1 before, or when
  // it could not be opened); the files yielded lie below it. Valid while the walk lives.
  int root_fd() const { return root_fd_ ? root_fd_->get() : -1; }

 private:
  struct Pending {
    std::string path;
    EntryType type;
    std::shared_ptr<const base::UniqueFd> parent;  // kept for folders only: what they open from
  };
  // Opens and lists the folder; the problem's text when it cannot (entries read before a failure
  // stay queued).
  std::optional<std::string> list_folder(Pending& folder);
  // The entry's path below the root, with a leading "/".
  std::string_view below_root(const std::string& path) const;

  ExcludeRules rules_;
  std::string root_;
  std::shared_ptr<const base::UniqueFd> root_fd_;
  std::string leave_out_;
  // Entries still to visit; the back is visited next. A folder's entries are pushed in
  // reverse so they come out in listing order.
  std::vector<Pending> stack_;
};

inline std::optional<WalkItem> backup_walk_next(BackupWalk& walk) { return walk.next(); }

}  // namespace vesko::cli
