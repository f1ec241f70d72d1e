// Chunk files, the chunk folder's operations by path, behind Store: every blob lives at
// <data>/<first 2 hex digits>/<64 hex digits> of its hash (chunk_path.hpp). A name that exists is
// taken for its chunk and never written again; that is the deduplication.
//
// A chunk file appears under its name only complete and with its data on disk: it is written to
// a temporary name in the same folder (chunk_names.hpp), synced (alone, or many at once through
// their file system) and renamed into place. Its folder entry becomes durable when the folder is
// synced, either at once or, batched, at a DurabilityBarrier that the writer calls before it
// flushes an index record naming the chunk. Leftover temporary files (from a crash mid-write) are
// neither listed nor counted.
//
// Every function may run on several threads at once; the only state they share is the
// process-wide record of folder syncs behind DurabilityBarrier.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "chunk_write_ops.hpp"
#include "vesko-core/chunk_list.hpp"
#include "vesko-core/chunk_path.hpp"
#include "vesko-core/durability_barrier.hpp"
#include "vesko-core/error.hpp"
#include "vesko-core/staged_chunk.hpp"

namespace vesko::core {

// ---- writing (staged_chunk.cpp) ----

// Writes the blob to a temporary file beside `path` unless a file of the blob's length stands
// under `path` (whatever its content: it stands for the chunk; one of another length is damaged
// and publish() replaces it). Creates the parent folders as needed. When an
// entry exists, nothing is written, the folders go into `barrier` (the entry may still be
// waiting for another writer's sync) and the result is empty. Failures are Io and leave nothing.
// The staged chunk goes on with `ops` for its publish.
CoreResult<std::optional<StagedChunk>> stage_chunk_file(
    const std::filesystem::path& path, std::span<const std::uint8_t> blob,
    DurabilityBarrier& barrier, ChunkWriteOps& ops = ChunkWriteOps::system());

// stage_chunk_file, then publish: the blob stands under `path` complete and synced when this
// returns (a link there that leads nowhere is replaced, never written through); its folders are
// in `barrier`.
CoreResult<void> write_chunk_file(const std::filesystem::path& path,
                                  std::span<const std::uint8_t> blob, DurabilityBarrier& barrier,
                                  ChunkWriteOps& ops = ChunkWriteOps::system());
// The same, with the folders synced before it returns.
CoreResult<void> write_chunk_file(const std::filesystem::path& path,
                                  std::span<const std::uint8_t> blob);

// ---- reading (chunk_read.cpp) ----

// The whole file. ChunkNotFound (with the path's last component) when nothing can be found at
// `path`; Io when what is there cannot be read (a folder, no permission).
CoreResult<std::vector<std::uint8_t>> read_chunk_file(const std::filesystem::path& path);
// The same into `out`, whose memory is reused (its old content is dropped); on failure `out`
// is left empty with its memory kept.
CoreResult<void> read_chunk_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out);

// ---- the folder as a whole (chunk_folder.cpp) ----

// Io only when the data folder cannot be opened.
CoreResult<ChunkList> list_chunks(const std::filesystem::path& data_dir);

// Whether the data folder holds anything a chunk could be (leftover temporary files aside): a
// folder that cannot be listed counts as holding chunks, since refusing is the safe side.
bool holds_chunk_files(const std::filesystem::path& data_dir);

// Creates every subfolder a chunk can go into that is missing, best effort: a folder that cannot
// be made is left to the chunk write that needs it, which reports the failure. Writers running at
// once then never make folders: each mkdir holds the data folder locked against every lookup in it.
void make_chunk_folders(const std::filesystem::path& data_dir);

// Removes the temporary files that interrupted chunk writes left in the data folder's subfolders;
// nothing else. Only for the holder of the store's lock: another writer's files would be live.
void remove_temp_chunk_files(const std::filesystem::path& data_dir);

// Entries in all subfolders of the data folder, whatever their names (temporary files aside).
// Io when the data folder or any subfolder cannot be opened.
CoreResult<std::uint64_t> count_chunks(const std::filesystem::path& data_dir);

ChunkUsage chunk_folder_usage(const std::filesystem::path& data_dir);

}  // namespace vesko::core
