// Reading one blob file back: "blobs/<lsn>" holding a plain CRC-32 (LE) of the rest, the kind
// byte and the body.
#pragma once

#include <dravo/error.hpp>
#include <dravo/types.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace dravo::pagecache {

struct BlobContents {
  std::uint8_t kind;  // message kind byte; a byte above 11 reads as 0 (Corrupted)
  std::vector<std::uint8_t> body;
};

// A missing file is an Io error of kind NotFound; a CRC mismatch is Corruption at Blob(0, lsn).
tl::expected<BlobContents, Error> read_blob(const std::filesystem::path& blobs_dir, Lsn lsn);

}  // namespace dravo::pagecache
