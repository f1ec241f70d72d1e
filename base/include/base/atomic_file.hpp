// Replacing or creating a file so that a crash leaves either the old state or the whole new file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/io_error.hpp"

namespace base {

// Replaces `path` with `bytes`: they go to a fresh temporary file in the same folder (created
// with `mode` less the umask, named "." + the file name + ".tmp-" + 16 hex digits), which is
// synced, renamed over `path`, and the folder synced. A failed step removes the temporary and
// leaves `path` as it was. The folder must exist.
IoStatus write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                           mode_t mode = 0666);
inline IoStatus write_file_atomic(const std::filesystem::path& path,
                                  std::span<const std::uint8_t> bytes, mode_t mode = 0666) {
  return write_file_atomic(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

// Creates `path` with `bytes`, only if nothing stands there: the same temporary file, synced,
// then linked under `path`, which fails with EEXIST (AlreadyExists) when the name is taken; the
// temporary is removed either way and the folder synced. Of two writers at once exactly one
// succeeds, and a reader never sees a partial file.
IoStatus write_file_new(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        mode_t mode = 0666);

// Makes the folder's entries (files created, renamed, removed in it) durable. File systems that
// cannot sync a folder say so with EINVAL or ENOTSUP, which count as done.
IoStatus sync_dir(const std::filesystem::path& dir);

}  // namespace base
