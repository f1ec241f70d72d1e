/*
 * Converts file entries to and from JSON and builds the index keys they are stored under. Writing
 * is templated over the writer, so that one field order serves both writer types. Reading goes
 * through record shapes that turn field names into positions, on which the callbacks switch. Entry
 * functions call the chunk functions for the nested list.
 */
#include "vesko-core/file_entry.hpp"

namespace vesko::core {
namespace {

// The position in these arrays is the number the read callbacks switch on, so moving or inserting
// a field means changing the matching switch too.
constexpr json::Field kFileEntryFields[] = {{"path"}, {"modified"}, {"size"}, {"chunks"}};
constexpr json::RecordShape kFileEntry{"struct FileEntry", kFileEntryFields};
constexpr json::Field kChunkRefFields[] = {{"hash"}, {"size"}, {"hints", false}};
constexpr json::RecordShape kChunkRef{"struct ChunkRef", kChunkRefFields};

}  // namespace

template <class W>
void write_chunk_ref(W& w, const ChunkRef& chunk) {
  w.begin_object();
  w.key("hash");
  w.bytes(chunk.hash);
  w.key("size");
  w.u64(chunk.size);
  // An empty list is left out altogether, so hints may be absent when a chunk is read back.
  if (!chunk.hints.empty()) {
    w.key("hints");
    w.strings(chunk.hints);
  }
  w.end_object();
}

template <class W>
void write_file_entry(W& w, const FileEntry& entry) {
  w.begin_object();
  w.key("path");
  w.string(entry.path);
  w.key("modified");
  w.u64(entry.modified);
  w.key("size");
  w.u64(entry.size);
  w.key("chunks");
  w.begin_array();
  for (const auto& c : entry.chunks) write_chunk_ref(w, c);
  w.end_array();
  w.end_object();
}

// The template bodies are visible only in this file, so each writer type used elsewhere needs its
// instantiation here.
template void write_chunk_ref(json::Writer&, const ChunkRef&);
template void write_chunk_ref(json::BytesWriter&, const ChunkRef&);
template void write_file_entry(json::Writer&, const FileEntry&);
template void write_file_entry(json::BytesWriter&, const FileEntry&);

std::string encode_file_entry(const FileEntry& entry) {
  std::string out;
  // Only an estimate to save reallocations: 2 chunks reserve 408 bytes, and the string still grows
  // if the entry is longer.
  out.reserve(128 + entry.chunks.size() * 140);
  json::Writer w(out);
  write_file_entry(w, entry);
  return out;
}

namespace {

json::Status read_hints(json::Reader& r, std::vector<std::string>& out) {
  out.clear();
  std::size_t text = 0;
  std::string dropped;
  return r.read_seq([&](json::Reader& r) -> json::Status {
    // Further hints are still parsed, to move the reader past them, but go into one reused string,
    // which bounds how many are kept. The test is "greater than", so the list may end one over
    // kMaxHints; that excess is what lets chunk_fault notice the breach.
    if (out.size() > kMaxHints || text > kMaxHintsText) return r.read_string(dropped);
    if (auto s = r.read_string(out.emplace_back()); !s) return s;
    text += out.back().size();
    return {};
  });
}

}  // namespace

json::Status read_chunk_ref(json::Reader& r, ChunkRef& out) {
  // Clears what the caller's object held before, so that a record without hints does not keep old
  // ones.
  out = ChunkRef{};
  return r.read_record(kChunkRef, [&](json::Reader& r, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return r.read_byte_array(out.hash);
      case 1:
        return r.read_u32(out.size);
      default:
        return read_hints(r, out.hints);
    }
  });
}

json::Status read_file_entry(json::Reader& r, FileEntry& out) {
  out = FileEntry{};
  return r.read_record(kFileEntry, [&](json::Reader& r, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return r.read_string(out.path);
      case 1:
        return r.read_u64(out.modified);
      case 2:
        return r.read_u64(out.size);
      default:
        return r.read_seq(
            [&](json::Reader& r) { return read_chunk_ref(r, out.chunks.emplace_back()); });
    }
  });
}

// finish() runs only after the record was read, and its failure rejects the input as well. The
// limits on path, size and chunk count are not applied here; entry_fault holds those.
CoreResult<FileEntry> decode_file_entry(std::span<const std::uint8_t> bytes) {
  FileEntry entry;
  json::Reader r(bytes);
  auto ok = read_file_entry(r, entry).and_then([&] { return r.finish(); });
  if (!ok) return core_fail(CoreError(ok.error()));
  return entry;
}

// Joined without a separator, so any separator has to be part of the prefix.
std::string index_key(std::string_view prefix, std::string_view path) {
  std::string key;
  key.reserve(prefix.size() + path.size());
  key += prefix;
  key += path;
  return key;
}

std::string file_key(std::string_view path) { return index_key(kFileKeyPrefix, path); }

}  // namespace vesko::core
