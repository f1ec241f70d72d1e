/*
 * Loads one blob file into owned memory and hands it out only after its checksum matches. The five
 * header bytes are read first, then the body grows step by step until a short read marks the end
 * of the file.
 */
#include "pagecache/blob_read.hpp"

#include <array>

#include "file_io.hpp"
#include "log_targets.hpp"
#include "logging/log.hpp"
#include "pagecache/segment.hpp"
#include "serialization.hpp"

namespace dravo::pagecache {

namespace {
constexpr std::size_t kStep = 65536;
}  // namespace

tl::expected<BlobContents, Error> read_blob(const std::filesystem::path& db_folder, Lsn lsn) {
  const std::filesystem::path path = blob_path(db_folder, lsn);
  auto file = io::current().open(path, io::OpenOptions::read_only());
  if (!file) {
    LOG_DEBUG(kBlobIoLog, "failed to open file for blob read at {}: {}", path.string(),
              file.error().debug());
    return tl::unexpected(Error::io(file.error()));
  }
  io::File& f = **file;
  std::array<std::uint8_t, 5> head{};
  // Two exact reads: 4 bytes at offset 0 for the CRC, then 1 byte at offset 4 for the kind.
  for (std::size_t at : {0u, 4u}) {
    const std::size_t n = at == 0 ? 4 : 1;
    if (auto r = io::read_exact_at(f, std::span(head).subspan(at, n), at); !r) {
      LOG_DEBUG(kBlobIoLog, "failed to read the initial CRC bytes in the blob at {}: {}",
                path.string(), r.error().debug());
      return tl::unexpected(Error::io(r.error()));
    }
  }
  // The rest up to the end of the file, in steps: the size the file claims is not trusted.
  std::vector<std::uint8_t> body;
  for (;;) {
    const std::size_t len = body.size();
    body.resize(len + kStep);
    // A 100000-byte body takes two rounds, 65536 and then 34464 bytes. One of exactly 65536 needs
    // a second round that gets 0, because only a short read ends the loop.
    auto got = io::pread_all(f, std::span(body).subspan(len), 5 + len);
    if (!got) {
      LOG_DEBUG(kBlobIoLog, "failed to read data after the CRC bytes in blob at {}: {}",
                path.string(), got.error().debug());
      return tl::unexpected(Error::io(got.error()));
    }
    // Cuts off the unfilled part of the step, which would otherwise enter the checksum and the
    // returned body.
    body.resize(len + *got);
    if (*got < kStep) break;
  }
  const std::uint32_t crc = crc32(body, crc32(std::span(head).subspan(4, 1)));
  if (crc != get_u32_le(head.data())) {
    LOG_WARN(kBlobIoLog, "blob {} failed crc check!", lsn);
    return tl::unexpected(Error::corruption(DiskPointer::blob(0, lsn)));
  }
  return BlobContents{message_kind_from_byte(head[4]), std::move(body)};
}

}  // namespace dravo::pagecache
