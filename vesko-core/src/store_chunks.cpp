/*
 * Maps a chunk hash to its file under data_dir_ and hands the work to the free chunk-file
 * functions, so the store adds no caching or locking here. Writes either go through a caller's
 * DurabilityBarrier or use the overload without one. Reading back for use goes through load_chunk,
 * which fetches the stored blob and then decodes it with the master key.
 */
#include <sys/stat.h>

#include "chunk_files.hpp"
#include "vesko-core/chunk.hpp"
#include "vesko-core/chunk_path.hpp"
#include "vesko-core/store.hpp"

namespace vesko::core {

std::filesystem::path Store::chunk_file(const ChunkHash& hash) const {
  return chunk_path(data_dir_, hash);
}

// Any stat failure, a permission error included, reads as absent. stat follows links, so a
// dangling link is absent too, while a folder under the name counts as present.
bool Store::has_chunk(const ChunkHash& hash) const {
  struct stat st {};
  return ::stat(chunk_file(hash).c_str(), &st) == 0;
}

CoreResult<std::optional<StagedChunk>> Store::stage_chunk(const ChunkHash& hash,
                                                          std::span<const std::uint8_t> blob,
                                                          DurabilityBarrier& barrier) const {
  return stage_chunk_file(chunk_file(hash), blob, barrier);
}

CoreResult<void> Store::write_chunk(const ChunkHash& hash, std::span<const std::uint8_t> blob,
                                    DurabilityBarrier& barrier) const {
  return write_chunk_file(chunk_file(hash), blob, barrier);
}

CoreResult<void> Store::write_chunk(const ChunkHash& hash,
                                    std::span<const std::uint8_t> blob) const {
  return write_chunk_file(chunk_file(hash), blob);
}

// The core:: prefix is needed: inside the member, the plain name would find the member itself,
// which takes no argument.
void Store::make_chunk_folders() const { core::make_chunk_folders(data_dir_); }

CoreResult<std::vector<std::uint8_t>> Store::read_chunk(const ChunkHash& hash) const {
  return read_chunk_file(chunk_file(hash));
}

CoreResult<void> Store::read_chunk(const ChunkHash& hash, std::vector<std::uint8_t>& out) const {
  return read_chunk_file(chunk_file(hash), out);
}

CoreResult<ChunkList> Store::list_chunks() const { return core::list_chunks(data_dir_); }

ChunkUsage Store::chunk_usage() const { return chunk_folder_usage(data_dir_); }

CoreResult<std::vector<std::uint8_t>> load_chunk(const Store& store, const ChunkHash& hash,
                                                 const MasterKey& master_key) {
  auto blob = store.read_chunk(hash);
  if (!blob) return core_fail(std::move(blob.error()));
  return decode_chunk(*blob, master_key);
}

}  // namespace vesko::core
