// Writing the blob file that holds a page body too large for the log.
#pragma once

#include <dravo/error.hpp>
#include <dravo/types.hpp>
#include <filesystem>
#include <span>
#include <tl/expected.hpp>

#include "pagecache/log_format.hpp"

namespace dravo::pagecache {

// Creates "blobs/<lsn>" (it must not exist). With `durable`, the file and the folder entry are
// synced before this returns, so a flush that later covers the message naming the blob can never
// leave a durable message pointing at a lost file.
tl::expected<void, Error> write_blob(const std::filesystem::path& db_folder, Lsn lsn,
                                     MessageKind kind, std::span<const std::uint8_t> body,
                                     bool durable);

}  // namespace dravo::pagecache
