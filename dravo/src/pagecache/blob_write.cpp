/*
 * Builds the complete blob image in memory, writes it from offset 0 and, on request, syncs it. An
 * error at any step ends the call, so success means each requested step went through.
 */
#include "pagecache/blob_write.hpp"

#include "file_io.hpp"
#include "logging/log.hpp"
#include "pagecache/blob_io.hpp"
#include "pagecache/segment.hpp"

namespace dravo::pagecache {

tl::expected<void, Error> write_blob(const std::filesystem::path& db_folder, Lsn lsn,
                                     MessageKind kind, std::span<const std::uint8_t> body,
                                     bool durable) {
  const std::filesystem::path path = blob_path(db_folder, lsn);
  io::FileSystem& fs = io::current();
  // Creating the file only if it is new keeps an existing blob with the same lsn from being
  // overwritten.
  auto file = fs.open(path, io::OpenOptions::write_create_new());
  if (!file) return tl::unexpected(Error::io(file.error()));
  const std::vector<std::uint8_t> bytes = encode_blob_file(kind, body);
  if (auto w = io::write_all_at(**file, bytes, 0); !w) return tl::unexpected(Error::io(w.error()));
  if (durable) {
    if (auto s = (*file)->sync_all(); !s) return tl::unexpected(Error::io(s.error()));
    // The file's own sync does not cover its new name, which lives in the parent folder, so that
    // folder is synced too.
    if (auto s = fs.sync_dir(path.parent_path()); !s) return tl::unexpected(Error::io(s.error()));
  }
  LOG_TRACE("dravo::pagecache::blob_io", "successfully wrote blob at {:?}", path.string());
  return {};
}

}  // namespace dravo::pagecache
