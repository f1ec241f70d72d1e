// The file index's records: one FileEntry per backed-up path, naming its chunks in content order.
// Their JSON is the index value and also what sync messages carry, so readers accept every form
// a peer may send (object in any member order with unknown members skipped, or the array form)
// and the writer always produces the one compact form.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vesko-core/error.hpp"
#include "vesko-core/json.hpp"

namespace vesko::core {

using ChunkHash = std::array<std::uint8_t, 32>;

struct ChunkRef {
  ChunkHash hash{};                // BLAKE3 of the stored blob
  std::uint32_t size = 0;          // length of the stored blob, not of the plain chunk
  std::vector<std::string> hints;  // never filled here; kept when an entry brings some

  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

struct FileEntry {
  std::string path;
  std::uint64_t modified = 0;  // whole seconds since the Unix epoch, 0 when unknown
  std::uint64_t size = 0;
  std::vector<ChunkRef> chunks;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// {"path":P,"modified":M,"size":S,"chunks":[{"hash":[...32 numbers],"size":B}]}, with "hints"
// after "size" only when not empty.
// Both kinds of writer (json::Writer, json::BytesWriter).
template <class W>
void write_file_entry(W& w, const FileEntry& entry);
template <class W>
void write_chunk_ref(W& w, const ChunkRef& chunk);
// The index value of the entry (write_file_entry's text).
std::string encode_file_entry(const FileEntry& entry);

// What a ChunkRef's `hints` may hold: no node of this system writes more than one short hint, so
// a longer list is junk from elsewhere (and each hint costs far more in memory than in text).
inline constexpr std::size_t kMaxHints = 2;
inline constexpr std::size_t kMaxHintsText = 4096;  // bytes of all hints together

// Read one value (no check of what follows it). A `hints` list beyond the bounds above is read
// through but kept only up to the first hint past them, so it stays over them (and is refused
// where entries are checked) while costing no more memory than its bounds.
json::Status read_file_entry(json::Reader& r, FileEntry& out);
json::Status read_chunk_ref(json::Reader& r, ChunkRef& out);

// A whole index value; any failure is Serialization.
CoreResult<FileEntry> decode_file_entry(std::span<const std::uint8_t> bytes);

// The shortest text write_file_entry produces, {"path":"","modified":0,"size":0,"chunks":[]}: a
// text of N bytes holds at most N / (this + 1) + 1 entries of a list.
inline constexpr std::size_t kShortestEntryText = 45;

// The index key: "file:" followed by the path.
inline constexpr std::string_view kFileKeyPrefix = "file:";
std::string file_key(std::string_view path);
// A key of the index: `prefix` followed by the path.
std::string index_key(std::string_view prefix, std::string_view path);

}  // namespace vesko::core
