/*
 * Writes sync messages as JSON and reads them back, in a form where the variant's name wraps its
 * fields, as in `{"GetChunks":{"hashes":[...]}}`, and a variant without fields is a bare string.
 * The writers are templates over the output buffer, so text and byte buffers get the same sequence
 * of writer calls. For reading, read_tagged handles the outer wrapper, turns the name into an
 * index and calls back into read_request or read_response, which puts the matching alternative in
 * place and fills its fields. The first error ends the reading, and the partly filled message is
 * dropped.
 */
#include <fmt/format.h>

#include <array>
#include <optional>

#include "arrays_ahead.hpp"
#include "overload.hpp"
#include "vesko-core/json.hpp"
#include "vesko-sync/messages.hpp"

namespace vesko::sync {

namespace json = core::json;
using core::JsonError;
using json::Reader;
using json::Status;

namespace {

// Wraps the error so that a function returning Status can return it directly.
Status fail(JsonError e) { return tl::unexpected(std::move(e)); }

// ---- writing ----

template <class W>
void write_chunk_data(W& w, const ChunkData& c) {
  // The two keys must stay the names in kChunkDataFields, by which read_chunk_data finds them
  // again.
  w.begin_object();
  w.key("hash");
  w.bytes(c.hash);
  w.key("data");
  w.bytes(c.data);
  w.end_object();
}

// {"Name":{ ... }}: the caller writes the fields between.
template <class W, class F>
void tagged(W& w, std::string_view name, F&& fields) {
  w.begin_object();
  w.key(name);
  w.begin_object();
  fields();
  w.end_object();
  w.end_object();
}

// ---- reading ----

constexpr json::Field kHandshakeFields[] = {{"network_id"}, {"node_id"}, {"node_name"}};
// A field's position in these tables is the number its reading callback receives: in
// kHandshakeFields node_name is 2. Reordering a table means changing the callback that tests those
// numbers.
constexpr json::Field kHashesFields[] = {{"hashes"}};
constexpr json::Field kHandshakeOkFields[] = {{"node_id"}, {"node_name"}};
constexpr json::Field kReasonFields[] = {{"reason"}};
constexpr json::Field kEntriesFields[] = {{"entries"}};
constexpr json::Field kChunksFields[] = {{"chunks"}};
constexpr json::Field kMessageFields[] = {{"message"}};
constexpr json::Field kChunkDataFields[] = {{"hash"}, {"data"}};

constexpr json::RecordShape kHandshake{"struct variant SyncRequest::Handshake", kHandshakeFields};
constexpr json::RecordShape kGetChunks{"struct variant SyncRequest::GetChunks", kHashesFields};
constexpr json::RecordShape kHandshakeOk{"struct variant SyncResponse::HandshakeOk",
                                         kHandshakeOkFields};
constexpr json::RecordShape kHandshakeRejected{"struct variant SyncResponse::HandshakeRejected",
                                               kReasonFields};
constexpr json::RecordShape kIndex{"struct variant SyncResponse::Index", kEntriesFields};
constexpr json::RecordShape kChunks{"struct variant SyncResponse::Chunks", kChunksFields};
constexpr json::RecordShape kError{"struct variant SyncResponse::Error", kMessageFields};
constexpr json::RecordShape kChunkData{"struct ChunkData", kChunkDataFields};

// Positions here are the variant indexes that the reading callbacks switch on. GetIndex is 1, the
// unit index read_request passes, and Error is 4, the default case in read_response.
constexpr std::array<std::string_view, 3> kRequestNames{"Handshake", "GetIndex", "GetChunks"};
constexpr std::array<std::string_view, 5> kResponseNames{"HandshakeOk", "HandshakeRejected",
                                                         "Index", "Chunks", "Error"};
// The largest std::size_t, which no position in a name table can equal. Passing it tells
// read_tagged that every variant has fields.
constexpr std::size_t kNoUnit = static_cast<std::size_t>(-1);

// Clears first, so the result holds just this array's hashes. Each hash is added before it is
// read, so after a failure the last one may be incomplete; the caller then discards the whole
// message.
Status read_hashes(Reader& r, std::vector<ChunkHash>& out) {
  out.clear();
  return r.read_seq([&](Reader& r) { return r.read_byte_array(out.emplace_back()); });
}

Status read_chunk_data(Reader& r, ChunkData& c, ArraysAhead& ahead) {
  return r.read_record(kChunkData, [&](Reader& r, std::size_t field) -> Status {
    if (field == 0) return r.read_byte_array(c.hash);
    // `ahead` may already hold this array's bytes, looked up by the reader's present offset in the
    // same text. If so they are moved into the chunk and nothing is parsed here.
    if (auto array = ahead.take(r.offset())) {
      c.data = std::move(array->bytes);
      // The reader has not moved over the array yet. Without this step it would meet the array's
      // text again where it expects the rest of the record.
      r.skip_read(array->length);
      return {};
    }
    // No array was read ahead for this offset, so the reader parses the bytes itself.
    c.data.clear();
    return r.read_bytes(c.data);
  });
}

// For the name `X` and the names `A` and `B` this gives: unknown variant `X`, expected one of `A`,
// `B`.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", names[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", name, list);
}

// The outer, externally tagged form: a bare string naming the variant without fields, or an
// object of exactly one member named by the variant. `read_value(r, index)` reads the member
// value of a variant with fields; `unit(index)` takes the variant without fields.
template <class Value, class Unit>
Status read_tagged(Reader& r, std::span<const std::string_view> names, std::size_t unit_index,
                   Value&& read_value, Unit&& unit) {
  std::string name;
  // Captures `name` by reference and so must run after the name has been read. A linear search is
  // enough for tables of three and five names.
  auto lookup = [&]() -> tl::expected<std::size_t, JsonError> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    // The error is made through the reader, while it still stands just after the name.
    return tl::unexpected(r.error(unknown_variant(name, names)));
  };

  const auto c = r.peek();
  if (!c) return fail(r.peek_error("EOF while parsing a value"));
  if (*c == '"') {
    if (auto s = r.read_string(name, "variant identifier"); !s) return s;
    const auto index = lookup();
    if (!index) return fail(index.error());
    // A bare string can stand only for the variant without fields: "GetIndex" passes, while
    // "GetChunks" is known but refused. With kNoUnit every known name is refused here.
    if (*index != unit_index)
      return fail(JsonError("invalid type: unit variant, expected struct variant"));
    unit();
    return r.finish();
  }
  if (*c != '{') return fail(r.peek_error("expected value"));

  if (auto s = r.begin_map("variant identifier"); !s) return s;
  bool first = true;
  bool has = false;
  if (auto s = r.next_key(first, has); !s) return s;
  // An empty object names no variant, so `{}` is an error.
  if (!has) return fail(r.peek_error("expected value"));
  if (auto s = r.read_key(name); !s) return s;
  const auto index = lookup();
  if (!index) return fail(index.error());
  if (auto s = r.expect_colon(); !s) return s;
  // The variant without fields may also come as an object with a null value, so
  // `{"GetIndex":null}` reads the same as the bare string, though the writer produces just the
  // string.
  if (*index == unit_index) {
    if (auto s = r.read_null("unit"); !s) return s;
    unit();
  } else if (auto s = read_value(r, *index); !s) {
    return s;
  }
  // The member's value must be followed by the closing brace. A comma fails here, which is what
  // limits the object to one member: `{"GetIndex":null,"x":1}` is refused.
  const auto close = r.peek();
  if (!close) return fail(r.peek_error("EOF while parsing an object"));
  if (*close != '}') return fail(r.peek_error("expected value"));
  // The closing brace was only peeked at, so it is consumed here, and the level opened by
  // begin_map is left before the reading is finished.
  r.eat();
  r.leave();
  return r.finish();
}

Reader reader_of(std::span<const std::uint8_t> text) { return Reader(text); }

template <class Text>
void write_request_json(const SyncRequest& message, Text& out) {
  json::BasicWriter<Text> w(out);
  // One lambda for each alternative: a request type added to the variant does not compile until it
  // is written here. The names and keys must match the tables above, or read_request will not
  // accept this output.
  std::visit(Overload{
                 [&](const SyncRequest::Handshake& m) {
                   tagged(w, "Handshake", [&] {
                     w.key("network_id");
                     w.string(m.network_id);
                     w.key("node_id");
                     w.string(m.node_id);
                     w.key("node_name");
                     w.string(m.node_name);
                   });
                 },
                 [&](const SyncRequest::GetIndex&) { w.string("GetIndex"); },
                 [&](const SyncRequest::GetChunks& m) {
                   tagged(w, "GetChunks", [&] {
                     // An empty hash list is still written, as `"hashes":[]`.
                     w.key("hashes");
                     w.begin_array();
                     for (const auto& h : m.hashes) w.bytes(h);
                     w.end_array();
                   });
                 },
             },
             message.value);
}

template <class Text>
void write_response_json(const SyncResponse& message, Text& out) {
  json::BasicWriter<Text> w(out);
  std::visit(Overload{
                 [&](const SyncResponse::HandshakeOk& m) {
                   tagged(w, "HandshakeOk", [&] {
                     w.key("node_id");
                     w.string(m.node_id);
                     w.key("node_name");
                     w.string(m.node_name);
                   });
                 },
                 [&](const SyncResponse::HandshakeRejected& m) {
                   tagged(w, "HandshakeRejected", [&] {
                     w.key("reason");
                     w.string(m.reason);
                   });
                 },
                 [&](const SyncResponse::Index& m) {
                   tagged(w, "Index", [&] {
                     w.key("entries");
                     w.begin_array();
                     // Entries use the core library's own writer, the counterpart of the
                     // read_file_entry call in read_response.
                     for (const auto& e : m.entries) core::write_file_entry(w, e);
                     w.end_array();
                   });
                 },
                 [&](const SyncResponse::Chunks& m) {
                   tagged(w, "Chunks", [&] {
                     w.key("chunks");
                     w.begin_array();
                     for (const auto& c : m.chunks) write_chunk_data(w, c);
                     w.end_array();
                   });
                 },
                 [&](const SyncResponse::Error& m) {
                   tagged(w, "Error", [&] {
                     w.key("message");
                     w.string(m.message);
                   });
                 },
             },
             message.value);
}

}  // namespace

// These four overloads fix the buffer type of the templates above, which are local to this file.
void write_json(const SyncRequest& message, std::string& out) { write_request_json(message, out); }
void write_json(const SyncResponse& message, std::string& out) {
  write_response_json(message, out);
}
void write_json(const SyncRequest& message, std::vector<std::uint8_t>& out) {
  write_request_json(message, out);
}
void write_json(const SyncResponse& message, std::vector<std::uint8_t>& out) {
  write_response_json(message, out);
}

std::string to_json(const SyncRequest& message) {
  std::string out;
  write_json(message, out);
  return out;
}

std::string to_json(const SyncResponse& message) {
  std::string out;
  write_json(message, out);
  return out;
}

tl::expected<SyncRequest, JsonError> read_request(std::span<const std::uint8_t> text) {
  Reader r = reader_of(text);
  SyncRequest out;
  // read_tagged calls either this or `unit`, at most once, so the reference `m` into the variant
  // stays valid while the fields are read; another emplace would destroy what it refers to.
  auto value = [&](Reader& r, std::size_t index) -> Status {
    if (index == 0) {
      auto& m = out.value.emplace<SyncRequest::Handshake>();
      return r.read_record(kHandshake, [&](Reader& r, std::size_t field) -> Status {
        switch (field) {
          case 0:
            return r.read_string(m.network_id);
          case 1:
            return r.read_string(m.node_id);
          default:
            return r.read_string(m.node_name);
        }
      });
    }
    // Only index 2 arrives here: 0 was handled above, and 1 has no fields and goes to `unit`.
    auto& m = out.value.emplace<SyncRequest::GetChunks>();
    return r.read_record(kGetChunks,
                         [&](Reader& r, std::size_t) { return read_hashes(r, m.hashes); });
  };
  auto unit = [&] { out.value.emplace<SyncRequest::GetIndex>(); };
  // The 1 is GetIndex's position in kRequestNames and has to follow it if the table changes.
  if (auto s = read_tagged(r, kRequestNames, 1, value, unit); !s)
    return tl::unexpected(std::move(s.error()));
  return out;
}

tl::expected<SyncResponse, JsonError> read_response(std::span<const std::uint8_t> text) {
  Reader r = reader_of(text);
  SyncResponse out;
  auto value = [&](Reader& r, std::size_t index) -> Status {
    switch (index) {
      case 0: {
        auto& m = out.value.emplace<SyncResponse::HandshakeOk>();
        return r.read_record(kHandshakeOk, [&](Reader& r, std::size_t field) {
          // The table has two fields, so any number other than 0 is node_name.
          return r.read_string(field == 0 ? m.node_id : m.node_name);
        });
      }
      case 1: {
        auto& m = out.value.emplace<SyncResponse::HandshakeRejected>();
        return r.read_record(kHandshakeRejected,
                             [&](Reader& r, std::size_t) { return r.read_string(m.reason); });
      }
      case 2: {
        auto& m = out.value.emplace<SyncResponse::Index>();
        return r.read_record(kIndex, [&](Reader& r, std::size_t) {
          m.entries.clear();
          // Every node writes entries in the object form, so an answer holds no more entries than
          // its text holds of the shortest one: more is no honest answer, and each entry costs
          // several times its shortest text in memory. Room for that many up front, so the list
          // never moves while it grows (room it does not use is never touched).
          const std::size_t most = text.size() / (core::kShortestEntryText + 1) + 1;
          // The divisor counts the comma after an entry, and the final 1 covers rounding and the
          // last entry, which has none. If the shortest entry took 9 bytes, a text of 100 bytes
          // would give 100 / 10 + 1 = 11.
          m.entries.reserve(most);
          return r.read_seq([&](Reader& r) -> Status {
            // Tested before the entry is added, so the list can reach `most` but not pass it, and
            // emplace_back stays within the reserved room.
            if (m.entries.size() == most)
              return fail(
                  r.error(fmt::format("more entries than a text of {} bytes holds", text.size())));
            return core::read_file_entry(r, m.entries.emplace_back());
          });
        });
      }
      case 3: {
        auto& m = out.value.emplace<SyncResponse::Chunks>();
        // Runs over the whole text before the record is read, and only for this variant, so other
        // answers do not pay for it. It sees the same `text` as the reader, so both count offsets
        // from the same start, and it lives until the last chunk is read.
        ArraysAhead ahead = ArraysAhead::read(text);
        return r.read_record(kChunks, [&](Reader& r, std::size_t) {
          m.chunks.clear();
          // Each chunk is built in place in the list and takes its data from `ahead` where that
          // has it.
          return r.read_seq(
              [&](Reader& r) { return read_chunk_data(r, m.chunks.emplace_back(), ahead); });
        });
      }
      default: {
        auto& m = out.value.emplace<SyncResponse::Error>();
        return r.read_record(kError,
                             [&](Reader& r, std::size_t) { return r.read_string(m.message); });
      }
    }
  };
  // No answer lacks fields, so kNoUnit is passed and the empty callback is never called. A bare
  // string such as "Index" is therefore an error.
  if (auto s = read_tagged(r, kResponseNames, kNoUnit, value, [] {}); !s) {
    return tl::unexpected(std::move(s.error()));
  }
  return out;
}

}  // namespace vesko::sync
