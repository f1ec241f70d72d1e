#include "vesko-core/chunk.hpp"
#include "vesko-core/chunk_files.hpp"
#include "vesko-core/store.hpp"

namespace vesko::core {

CoreResult<std::vector<std::uint8_t>> load_chunk(const Store& store, const ChunkHash& hash,
                                                 const MasterKey& master_key) {
  auto blob = read_chunk_file(chunk_path(store.data_dir(), hash));
  if (!blob) return core_fail(std::move(blob.error()));
  return decode_chunk(*blob, master_key);
}

}  // namespace vesko::core
