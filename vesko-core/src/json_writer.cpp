/*
 * Streams JSON text into a string or byte vector without building a tree first. Opening a
 * container pushes a Level onto levels_ and closing it pops one; every value first passes through
 * before_value, which places commas and indentation from that stack and from the after_key_ flag
 * set by key. Callers must pair begin and end calls and follow each key with exactly one value. In
 * compact style, non-empty byte arrays bypass this per-value path and are copied from a table of
 * ready-made texts.
 */
#include <fmt/format.h>

#include <array>
#include <cstring>

#include "vesko-core/json.hpp"

namespace vesko::core::json {

namespace {

// "0,".."255," with their lengths, for writing byte arrays without formatting calls: each
// entry is four bytes (the spare ones are overwritten by what follows), comma included, so a
// byte costs one four-byte store and one add.
struct ByteTexts {
  // Zero-filled, so that a four-byte copy of a short entry reads initialised bytes: 7 is stored as
  // "7," and two zeros.
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> len{};
  ByteTexts() {
    for (unsigned v = 0; v < 256; ++v) {
      // The copy leaves out the string's terminator; "255," fills its four bytes exactly.
      const auto s = std::to_string(v) + ",";
      std::memcpy(text[v].data(), s.data(), s.size());
      len[v] = static_cast<std::uint8_t>(s.size());
    }
  }
};

const ByteTexts& byte_texts() {
  // Built at the first call; the language makes that initialisation thread-safe.
  static const ByteTexts texts;
  return texts;
}

// Bytes encoded per step of a long array: the text of one step (at most four characters a
// byte) stays in the cache between the room being made and being written.
constexpr std::size_t kBytesPerStep = 8 * 1024;

// Writes "d,d,...,d," for `data` at `p`, which has room for four characters a byte; returns
// the end.
char* put_numbers(char* p, std::span<const std::uint8_t> data, const ByteTexts& t) {
  const std::uint8_t* b = data.data();
  const std::uint8_t* const end = b + data.size();
  for (; end - b >= 4; b += 4) {
    // Copies four bytes whatever the length but advances by the real one. For 7 and 42 the text is
    // "7,42,": six bytes are touched while the end is p + 5, within the eight reserved.
    std::memcpy(p, t.text[b[0]].data(), 4);
    p += t.len[b[0]];
    std::memcpy(p, t.text[b[1]].data(), 4);
    p += t.len[b[1]];
    std::memcpy(p, t.text[b[2]].data(), 4);
    p += t.len[b[2]];
    std::memcpy(p, t.text[b[3]].data(), 4);
    p += t.len[b[3]];
  }
  for (; b != end; ++b) {
    std::memcpy(p, t.text[*b].data(), 4);
    p += t.len[*b];
  }
  return p;
}

// The few ways text is appended, for both kinds of target.
void put(std::string& out, char c) { out.push_back(c); }
void put(std::vector<std::uint8_t>& out, char c) { out.push_back(static_cast<std::uint8_t>(c)); }
void put(std::string& out, std::string_view text) { out.append(text); }
void put(std::vector<std::uint8_t>& out, std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  out.insert(out.end(), p, p + text.size());
}
// The pointer is good only until the target is next resized.
char* tail(std::string& out, std::size_t start) { return out.data() + start; }
char* tail(std::vector<std::uint8_t>& out, std::size_t start) {
  return reinterpret_cast<char*>(out.data()) + start;
}

// Bytes that need no escape are passed over and put out as one run when an escape or the end is
// reached. Bytes from 0x80 up go through unchanged, so the result is valid UTF-8 only if the text
// is.
template <class Text>
void append_string(Text& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  put(out, '"');
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < text.size(); ++i) {
    // As a signed char, a byte from 0x80 up would be negative and be taken for a control
    // character.
    const auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x20 && u != '"' && u != '\\') continue;
    put(out, text.substr(run, i - run));
    run = i + 1;
    switch (u) {
      case '"':
        put(out, "\\\"");
        break;
      case '\\':
        put(out, "\\\\");
        break;
      case '\b':
        put(out, "\\b");
        break;
      case '\t':
        put(out, "\\t");
        break;
      case '\n':
        put(out, "\\n");
        break;
      case '\f':
        put(out, "\\f");
        break;
      case '\r':
        put(out, "\\r");
        break;
      default:
        put(out, "\\u00");
        put(out, kHex[u >> 4]);
        put(out, kHex[u & 0xf]);
    }
  }
  // After an escape at the very end, run equals text.size(), which substr accepts and answers with
  // an empty view.
  put(out, text.substr(run));
  put(out, '"');
}

}  // namespace

void write_string(std::string& out, std::string_view text) { append_string(out, text); }
void write_string(std::vector<std::uint8_t>& out, std::string_view text) {
  append_string(out, text);
}

template <class Text>
void BasicWriter<Text>::newline_indent(std::size_t depth) {
  put(out_, '\n');
  for (std::size_t i = 0; i < 2 * depth; ++i) put(out_, ' ');
}

template <class Text>
void BasicWriter<Text>::before_value() {
  // The key has already put the comma and the indentation for this value.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.first) put(out_, ',');
  level.first = false;
  if (style_ == Style::Pretty) newline_indent(levels_.size());
}

template <class Text>
void BasicWriter<Text>::key(std::string_view name) {
  // Needs an open object: with levels_ empty, back() would be undefined.
  Level& level = levels_.back();
  if (!level.first) put(out_, ',');
  level.first = false;
  if (style_ == Style::Pretty) newline_indent(levels_.size());
  append_string(out_, name);
  put(out_, style_ == Style::Pretty ? ": " : ":");
  after_key_ = true;
}

template <class Text>
void BasicWriter<Text>::begin_object() {
  before_value();
  put(out_, '{');
  // Pushed only after before_value, which must mark the enclosing level and not the new one.
  levels_.push_back({});
}

template <class Text>
void BasicWriter<Text>::end_object() {
  // Read before the pop discards it; an empty object stays "{}" in Pretty style too.
  const bool empty = levels_.back().first;
  levels_.pop_back();
  // With the level popped, the depth is the parent's, so the brace lines up with the line that
  // opened the object.
  if (style_ == Style::Pretty && !empty) newline_indent(levels_.size());
  put(out_, '}');
}

template <class Text>
void BasicWriter<Text>::begin_array() {
  before_value();
  put(out_, '[');
  levels_.push_back({});
}

template <class Text>
void BasicWriter<Text>::end_array() {
  const bool empty = levels_.back().first;
  levels_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent(levels_.size());
  put(out_, ']');
}

template <class Text>
void BasicWriter<Text>::string(std::string_view text) {
  before_value();
  append_string(out_, text);
}

template <class Text>
void BasicWriter<Text>::u64(std::uint64_t value) {
  before_value();
  // The largest value has 20 digits, so nothing is cut off.
  char digits[24];
  const auto end = fmt::format_to_n(digits, sizeof digits, "{}", value).out;
  put(out_, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

template <class Text>
void BasicWriter<Text>::null() {
  before_value();
  put(out_, "null");
}

template <class Text>
void BasicWriter<Text>::strings(const std::vector<std::string>& list) {
  begin_array();
  for (const auto& s : list) string(s);
  end_array();
}

template <class Text>
void BasicWriter<Text>::bytes(std::span<const std::uint8_t> data) {
  // Empty data must take this way: the compact path overwrites the last character, which would
  // then be the opening bracket.
  if (style_ == Style::Pretty || data.empty()) {
    begin_array();
    for (auto b : data) u64(b);
    end_array();
    return;
  }
  before_value();
  put(out_, '[');
  write_byte_numbers(out_, data);
  tail(out_, out_.size() - 1)[0] = ']';  // in place of the last comma
}

// Each step grows the target to the worst case and then cuts it to what was written: 1, 2, 3 makes
// room for 12 characters and keeps the six of "1,2,3,". The trailing comma is left for the caller
// to deal with.
template <class Text>
void write_byte_numbers(Text& out, std::span<const std::uint8_t> data) {
  const ByteTexts& t = byte_texts();
  while (!data.empty()) {
    const auto step = data.first(std::min(data.size(), kBytesPerStep));
    const std::size_t start = out.size();
    out.resize(start + 4 * step.size());
    char* const first = tail(out, start);
    char* const last = put_numbers(first, step, t);
    out.resize(start + static_cast<std::size_t>(last - first));
    data = data.subspan(step.size());
  }
}

// The template bodies are in this source file, so a further target type needs its own
// instantiation here, with put and tail overloads to match.
template void write_byte_numbers(std::string&, std::span<const std::uint8_t>);
template void write_byte_numbers(std::vector<std::uint8_t>&, std::span<const std::uint8_t>);

template class BasicWriter<std::string>;
template class BasicWriter<std::vector<std::uint8_t>>;

}  // namespace vesko::core::json
