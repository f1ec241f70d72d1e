// Bytes of one blob file "blobs/<lsn>": a plain (not inverted) little-endian CRC-32 of the rest,
// the Blob kind byte (7, 9 or 11) and the body.
#pragma once

#include <cstdint>
#include <dravo/error.hpp>
#include <dravo/types.hpp>
#include <filesystem>
#include <span>
#include <tl/expected.hpp>
#include <vector>

#include "pagecache/log_format.hpp"

namespace dravo::pagecache {

inline constexpr std::size_t kBlobHeaderLen = 5;

std::size_t blob_file_size(std::size_t body_size) noexcept;
// Writes crc, kind and body into out (sized with blob_file_size).
void encode_blob_file(MessageKind kind, std::span<const std::uint8_t> body,
                      std::span<std::uint8_t> out) noexcept;
std::vector<std::uint8_t> encode_blob_file(MessageKind kind, std::span<const std::uint8_t> body);

struct BlobFileView {
  std::uint8_t kind_byte;
  std::span<const std::uint8_t> body;
};

// Checks the CRC of a whole blob file held in memory. Shorter than 5 bytes or a CRC mismatch is
// Corruption at Blob(0, lsn).
tl::expected<BlobFileView, Error> decode_blob_file(std::span<const std::uint8_t> bytes, Lsn lsn);

}  // namespace dravo::pagecache
