/*
 * Renders requests, responses and single chunks as one-line debug text, with field names and
 * nested records written out. Each debug_text makes one string, and the helpers append to it in
 * the order the text reads, so the sequence of calls is the output format. Byte arrays are printed
 * in full at up to five characters a byte, so the text of a large chunk answer is several times
 * the size of its data.
 */
#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "overload.hpp"
#include "vesko-sync/messages.hpp"

namespace vesko::sync {

namespace {

// [1, 2, 3]: every byte, never cut.
void put_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // fmt prints a std::uint8_t as a number, not as a character, so the bytes 1 and 255 come out
    // as `[1, 255]`.
    fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
  }
  out += ']';
}

// Writes only the brackets and separators; `element` must append the item to the same `out`. An
// empty list gives `[]`, and no comma follows the last item.
template <class T, class F>
void put_list(std::string& out, const std::vector<T>& list, F&& element) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    element(list[i]);
  }
  out += ']';
}

// Strings go through the quoting helper, so their ends can be told from the punctuation around
// them.
void put_text(std::string& out, std::string_view text) { out += base::debug_quoted(text); }

void put_chunk_ref(std::string& out, const core::ChunkRef& c) {
  out += "ChunkRef { hash: ";
  put_bytes(out, c.hash);
  // The record's own braces are appended as plain strings outside the format call, where a single
  // brace would be read as a placeholder.
  fmt::format_to(std::back_inserter(out), ", size: {}, hints: ", c.size);
  put_list(out, c.hints, [&](const std::string& h) { put_text(out, h); });
  out += " }";
}

// An entry without chunks still shows the field, ending in `chunks: [] }`; otherwise each chunk is
// a full ChunkRef record inside the list.
void put_file_entry(std::string& out, const core::FileEntry& e) {
  out += "FileEntry { path: ";
  put_text(out, e.path);
  fmt::format_to(std::back_inserter(out), ", modified: {}, size: {}, chunks: ", e.modified, e.size);
  put_list(out, e.chunks, [&](const core::ChunkRef& c) { put_chunk_ref(out, c); });
  out += " }";
}

// Shared by the Chunks answer and the ChunkData overload below, so a chunk looks the same alone
// and inside a message.
void put_chunk_data(std::string& out, const ChunkData& c) {
  out += "ChunkData { hash: ";
  put_bytes(out, c.hash);
  out += ", data: ";
  put_bytes(out, c.data);
  out += " }";
}

}  // namespace

std::string debug_text(const SyncRequest& message) {
  std::string out;
  // The visitor has one lambda for each alternative and no catch-all, so a new message type fails
  // to compile until its text is written here.
  std::visit(Overload{
                 [&](const SyncRequest::Handshake& m) {
                   out += "Handshake { network_id: ";
                   put_text(out, m.network_id);
                   out += ", node_id: ";
                   put_text(out, m.node_id);
                   out += ", node_name: ";
                   put_text(out, m.node_name);
                   out += " }";
                 },
                 [&](const SyncRequest::GetIndex&) { out += "GetIndex"; },
                 [&](const SyncRequest::GetChunks& m) {
                   out += "GetChunks { hashes: ";
                   // Each hash is itself a bracketed list of numbers, so two hashes read as `[[1,
                   // 2, ...], [3, 4, ...]]`.
                   put_list(out, m.hashes, [&](const ChunkHash& h) { put_bytes(out, h); });
                   out += " }";
                 },
             },
             message.value);
  return out;
}

std::string debug_text(const SyncResponse& message) {
  std::string out;
  std::visit(Overload{
                 [&](const SyncResponse::HandshakeOk& m) {
                   out += "HandshakeOk { node_id: ";
                   put_text(out, m.node_id);
                   out += ", node_name: ";
                   put_text(out, m.node_name);
                   out += " }";
                 },
                 [&](const SyncResponse::HandshakeRejected& m) {
                   out += "HandshakeRejected { reason: ";
                   put_text(out, m.reason);
                   out += " }";
                 },
                 [&](const SyncResponse::Index& m) {
                   out += "Index { entries: ";
                   // Entries nest three levels deep, entry, chunk and hint, and all of them append
                   // to this one string.
                   put_list(out, m.entries,
                            [&](const core::FileEntry& e) { put_file_entry(out, e); });
                   out += " }";
                 },
                 [&](const SyncResponse::Chunks& m) {
                   out += "Chunks { chunks: ";
                   put_list(out, m.chunks, [&](const ChunkData& c) { put_chunk_data(out, c); });
                   out += " }";
                 },
                 [&](const SyncResponse::Error& m) {
                   out += "Error { message: ";
                   put_text(out, m.message);
                   out += " }";
                 },
             },
             message.value);
  return out;
}

std::string debug_text(const ChunkData& chunk) {
  std::string out;
  put_chunk_data(out, chunk);
  return out;
}

}  // namespace vesko::sync
