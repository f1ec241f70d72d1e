// The one walk over the chunk folder, which listing, counting, clearing and the emptiness check
// share: every entry of its subfolders, in the file system's order. A subfolder is an entry whose
// own type is a folder (a link to one is not), opened without following a link put in its place.
// Owns the folders it holds open; one thread at a time.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "base/io_error.hpp"

namespace vesko::core {

class ChunkFolderWalk {
 public:
  // The OS error when the chunk folder itself cannot be opened.
  static base::IoResult<ChunkFolderWalk> open(const std::filesystem::path& data_dir);

  struct Item {
    enum class Kind {
      Entry,       // an entry of a subfolder ("." and ".." aside)
      NotAFolder,  // an entry directly in the chunk folder that is no folder
      Unopened,    // a subfolder that could not be opened; the walk goes on with the next
    };
    Kind kind;
    const char* name;  // the entry's name; valid until the next call
    int folder;        // Entry: the subfolder that holds it, open; -1 otherwise
    int error;         // Unopened: the errno of the open; 0 otherwise
  };
  // None at the end.
  std::optional<Item> next();

 private:
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  using DirPtr = std::unique_ptr<DIR, DirCloser>;
  explicit ChunkFolderWalk(DirPtr top) : top_(std::move(top)) {}

  DirPtr top_;  // none once its entries are all read
  DirPtr sub_;  // the subfolder being read, if any
};

}  // namespace vesko::core
