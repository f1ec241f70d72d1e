// Reading one blob file back: "blobs/<lsn>" holding a plain CRC-32 (LE) of the rest, the kind
// byte and the body.
#pragma once

#include <cstdint>
#include <dravo/error.hpp>
#include <dravo/types.hpp>
#include <filesystem>
#include <tl/expected.hpp>
#include <vector>

#include "pagecache/log_format.hpp"

namespace dravo::pagecache {

struct BlobContents {
  MessageKind kind;  // a byte above 11 reads as Corrupted
  std::vector<std::uint8_t> body;
};

// Through the engine's file seam. A missing file is an Io error of kind NotFound; a file too
// short for its CRC and kind byte is Io UnexpectedEof; a CRC mismatch is Corruption at
// Blob(0, lsn).
tl::expected<BlobContents, Error> read_blob(const std::filesystem::path& db_folder, Lsn lsn);

}  // namespace dravo::pagecache
