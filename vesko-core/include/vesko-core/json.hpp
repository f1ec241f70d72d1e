// Strict JSON for the node's records: a pull reader that reads straight into typed values, and a
// writer with a compact and a two-space-indented style.
//
// Reader rules: one value per text (Reader::finish rejects anything but whitespace after it);
// integers are read exactly (no detour through double); strings must be valid UTF-8 with
// surrogate pairs matched; records come as an object (members in any order, unknown members
// skipped whatever their value, a repeated field is "duplicate field `x`", an absent required one
// "missing field `x`") or as an array of field values in declared order. Arrays and objects that
// are read into values may nest 127 deep ("recursion limit exceeded"); skipped values are passed
// over iteratively with no limit. Every error carries " at line L column C" (lines from 1,
// columns = bytes read on the line).
//
// Writing a record reader:
//
//   constexpr json::Field kChunkRefFields[] = {{"hash"}, {"size"}, {"hints", false}};
//   constexpr json::RecordShape kChunkRef{"struct ChunkRef", kChunkRefFields};
//
//   json::Status read_chunk_ref(json::Reader& r, ChunkRef& c) {
//     c = ChunkRef{};  // fields left out of the text keep these defaults
//     return r.read_record(kChunkRef, [&](json::Reader& r, std::size_t field) -> json::Status {
//       switch (field) {
//         case 0: return r.read_byte_array(c.hash);
//         case 1: return r.read_u32(c.size);
//         default: return r.read_strings(c.hints);
//       }
//     });
//   }
//
//   // A whole text: the value, then nothing but whitespace.
//   json::Reader r(bytes);
//   auto ok = read_chunk_ref(r, c).and_then([&] { return r.finish(); });
//
//   // Lists of records: r.read_seq([&](json::Reader& r) { return read_chunk_ref(r,
//   v.emplace_back()); });
//
// Writing:
//
//   std::string out;
//   json::Writer w(out);            // or json::Writer(out, json::Style::Pretty)
//   w.begin_object();
//   w.key("hash"); w.bytes(c.hash);
//   w.key("size"); w.u64(c.size);
//   w.end_object();
//
// Hand-written readers (variant names, enums) use the building blocks at the end of Reader; they
// follow the same error and position conventions as the typed reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "vesko-core/json_error.hpp"

namespace vesko::core::json {

using Status = tl::expected<void, JsonError>;

// One field of a record, by its JSON name. A field that is not required keeps the value the
// caller put there before reading when it is absent (object form) or left off (array form).
struct Field {
  std::string_view name;
  bool required = true;
};

// A record's fields in declared order, and the text that names it in errors: "invalid type: ...,
// expected struct Config", "invalid length 2, expected struct Config with 5 elements".
struct RecordShape {
  std::string_view expecting;
  std::span<const Field> fields;
};

class Reader {
 public:
  explicit Reader(std::string_view text);
  explicit Reader(std::span<const std::uint8_t> bytes);

  // After the value: only whitespace may follow, else "trailing characters".
  Status finish();

  // ---- typed values; each reads one whole value ----

  // A JSON string; `expecting` names it in an invalid-type error.
  Status read_string(std::string& out, std::string_view expecting = "a string");
  Status read_u8(std::uint8_t& out);
  Status read_u32(std::uint32_t& out);
  Status read_u64(std::uint64_t& out);
  // `null` only; anything else is an invalid-type error expecting `expecting` (e.g. "unit").
  Status read_null(std::string_view expecting);
  // An array of strings (expecting "a sequence").
  Status read_strings(std::vector<std::string>& out);
  // An array of integers 0..255 of any length, appended to `out` (expecting "a sequence"). Built
  // for multi-megabyte arrays: compact runs of numbers take a fast path.
  Status read_bytes(std::vector<std::uint8_t>& out);
  // An array of exactly out.size() integers 0..255. Fewer: "invalid length N, expected an array of
  // length M"; more: "trailing characters".
  Status read_byte_array(std::span<std::uint8_t> out);

  // An array; `element(Reader&)` is called once per element and must read exactly one value.
  template <class F>
  Status read_seq(F&& element, std::string_view expecting = "a sequence");

  // A record in object or array form (see RecordShape); `field(Reader&, std::size_t index)` is
  // called with the declared index of each field present and must read exactly one value. Each
  // field is given at most once; required fields are all given when this succeeds.
  template <class F>
  Status read_record(const RecordShape& shape, F&& field);

  // Passes over one value of any type and depth, checking its syntax; no recursion.
  Status skip_value();

  // ---- building blocks for hand-written readers ----

  // Skips whitespace and shows the next byte; nullopt at the end of the text.
  std::optional<char> peek();
  // Consumes the byte that peek() showed.
  void eat() { ++cur_; }
  std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }
  // Moves past the next `n` bytes, which must hold exactly one whole value that the caller has
  // read by other means (a large array read ahead on another core).
  void skip_read(std::size_t n) { cur_ += n; }

  // An error positioned after the bytes consumed so far.
  JsonError error(std::string message) const;
  // An error positioned to include the next byte (the one peek() shows).
  JsonError peek_error(std::string message) const;
  // Gives a positionless error the position of error().
  JsonError fix_position(JsonError e) const;
  // "invalid type: <the value ahead, described>, expected <expecting>". Scalars are consumed to
  // describe them; a syntax fault in the value ahead is returned instead.
  JsonError invalid_type(std::string_view expecting);

  // Array steps: begin_seq checks the depth and consumes "["; next_element consumes the comma
  // before every element but the first and says whether one follows; end_seq takes the body's
  // outcome, consumes "]" (or reports what stands there), restores the depth and positions a
  // positionless body error after that step.
  Status begin_seq(std::string_view expecting);
  Status next_element(bool& first, bool& has);
  Status end_seq(Status body);

  // Object steps, alike: next_key consumes the comma before every key but the first and says
  // whether a key follows (its opening quote is then next); read_key reads it; expect_colon
  // consumes the ":" before the member's value.
  Status begin_map(std::string_view expecting);
  Status next_key(bool& first, bool& has);
  Status read_key(std::string& out);
  Status expect_colon();
  Status end_map(Status body);

  // Nesting accounting for hand-written containers (begin_seq/begin_map do this themselves).
  Status enter();
  void leave() { ++remaining_depth_; }

 private:
  friend class ReaderAccess;
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view type);
  Status scan_string(std::string* out);
  Status record_field(const RecordShape& shape, std::size_t index, bool* seen);
  Status missing_field(const RecordShape& shape, const bool* seen) const;
  JsonError invalid_length(std::size_t n, const RecordShape& shape) const;
  std::optional<std::size_t> field_index(const RecordShape& shape, std::string_view key) const;

  const char* begin_;
  const char* cur_;
  const char* end_;
  int remaining_depth_ = 128;
  std::string key_;  // scratch for member names
};

// The number at `p` in the compact form of byte arrays (one to three digits, no leading zero),
// counted and combined without branching on how many digits there are: in encrypted data that
// is random, and each guess a branch gets wrong costs more than this. Needs four readable bytes
// at `p`. The count of digits, or 0 where no such number starts; `value` may exceed 255.
inline std::size_t compact_byte_number(const char* p, unsigned& value) {
  const unsigned c0 = static_cast<unsigned char>(p[0]) - unsigned{'0'};
  const unsigned c1 = static_cast<unsigned char>(p[1]) - unsigned{'0'};
  const unsigned c2 = static_cast<unsigned char>(p[2]) - unsigned{'0'};
  const bool two = c1 <= 9;
  const bool three = two & (c2 <= 9);
  if (c0 > 9 || (c0 == 0 && two)) return 0;
  const unsigned m2 = 0u - static_cast<unsigned>(two), m3 = 0u - static_cast<unsigned>(three);
  const unsigned v2 = c0 * 10 + c1, v3 = v2 * 10 + c2;
  value = (c0 & ~m2) | (v2 & m2 & ~m3) | (v3 & m3);
  return 1 + static_cast<std::size_t>(two) + static_cast<std::size_t>(three);
}

enum class Style { Compact, Pretty };

// Appends JSON text to a string, or to a byte buffer (what the network stack sends as it is).
// Pretty puts every element and member on its own line indented by two spaces per level,
// "key": value with one space, and writes empty containers as [] and {}. The caller pairs
// begin/end calls and gives each object member a key() before its value.
template <class Text>
class BasicWriter {
 public:
  explicit BasicWriter(Text& out, Style style = Style::Compact) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void key(std::string_view name);
  void begin_array();
  void end_array();

  void string(std::string_view text);
  void u64(std::uint64_t value);
  void null();
  void strings(const std::vector<std::string>& list);
  // An array of the bytes as decimal numbers.
  void bytes(std::span<const std::uint8_t> data);

 private:
  void before_value();
  void newline_indent(std::size_t depth);

  struct Level {
    bool first = true;
  };
  Text& out_;
  Style style_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

using Writer = BasicWriter<std::string>;
using BytesWriter = BasicWriter<std::vector<std::uint8_t>>;

// Appends each byte as a decimal number followed by a comma ("0,255,7,"): the inside of the
// array BasicWriter::bytes writes, for a writer that sends a long array in pieces.
template <class Text>
void write_byte_numbers(Text& out, std::span<const std::uint8_t> data);

// Appends `text` as a JSON string: quote and backslash escaped, \b \t \n \f \r, other control
// characters as \u00xx (lowercase hex), everything else as is.
void write_string(std::string& out, std::string_view text);
void write_string(std::vector<std::uint8_t>& out, std::string_view text);

// ---- template definitions ----

template <class F>
Status Reader::read_seq(F&& element, std::string_view expecting) {
  if (auto s = begin_seq(expecting); !s) return s;
  auto body = [&]() -> Status {
    bool first = true;
    for (;;) {
      bool has = false;
      if (auto s = next_element(first, has); !s) return s;
      if (!has) return {};
      if (auto s = element(*this); !s) return s;
    }
  };
  return end_seq(body());
}

template <class F>
Status Reader::read_record(const RecordShape& shape, F&& field) {
  constexpr std::size_t kMaxFields = 16;
  if (shape.fields.size() > kMaxFields) std::abort();  // a record type outgrew this reader
  bool seen[kMaxFields] = {};
  const auto c = peek();
  if (c == '{') {
    if (auto s = begin_map(shape.expecting); !s) return s;
    auto body = [&]() -> Status {
      bool first = true;
      for (;;) {
        bool has = false;
        if (auto s = next_key(first, has); !s) return s;
        if (!has) return missing_field(shape, seen);
        if (auto s = read_key(key_); !s) return s;
        const auto index = field_index(shape, key_);
        if (index) {
          if (auto s = record_field(shape, *index, seen); !s) return s;
        }
        if (auto s = expect_colon(); !s) return s;
        if (auto s = index ? field(*this, *index) : skip_value(); !s) return s;
      }
    };
    return end_map(body());
  }
  if (c == '[') {
    if (auto s = begin_seq(shape.expecting); !s) return s;
    auto body = [&]() -> Status {
      bool first = true;
      bool ended = false;
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        bool has = false;
        if (!ended) {
          if (auto s = next_element(first, has); !s) return s;
        }
        if (!has) {
          ended = true;
          if (shape.fields[i].required) return tl::unexpected(invalid_length(i, shape));
          continue;
        }
        if (auto s = field(*this, i); !s) return s;
      }
      return {};
    };
    return end_seq(body());
  }
  if (!c) return tl::unexpected(peek_error("EOF while parsing a value"));
  return tl::unexpected(invalid_type(shape.expecting));
}

}  // namespace vesko::core::json
