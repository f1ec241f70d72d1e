#include <fmt/format.h>

#include <array>
#include <cstring>

#include "vesko-core/json.hpp"

namespace vesko::core::json {

namespace {

// "0".."255" with their lengths, for writing byte arrays without formatting calls.
struct ByteTexts {
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> len{};
  ByteTexts() {
    for (unsigned v = 0; v < 256; ++v) {
      const auto s = std::to_string(v);
      std::memcpy(text[v].data(), s.data(), s.size());
      len[v] = static_cast<std::uint8_t>(s.size());
    }
  }
};

const ByteTexts& byte_texts() {
  static const ByteTexts texts;
  return texts;
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x20 && u != '"' && u != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (u) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 0xf]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.first) out_.push_back(',');
  level.first = false;
  if (style_ == Style::Pretty) newline_indent(levels_.size());
}

void Writer::key(std::string_view name) {
  Level& level = levels_.back();
  if (!level.first) out_.push_back(',');
  level.first = false;
  if (style_ == Style::Pretty) newline_indent(levels_.size());
  write_string(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  levels_.push_back({});
}

void Writer::end_object() {
  const bool empty = levels_.back().first;
  levels_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent(levels_.size());
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({});
}

void Writer::end_array() {
  const bool empty = levels_.back().first;
  levels_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent(levels_.size());
  out_.push_back(']');
}

void Writer::string(std::string_view text) {
  before_value();
  write_string(out_, text);
}

void Writer::u64(std::uint64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::strings(const std::vector<std::string>& list) {
  begin_array();
  for (const auto& s : list) string(s);
  end_array();
}

void Writer::bytes(std::span<const std::uint8_t> data) {
  if (style_ == Style::Pretty || data.empty()) {
    begin_array();
    for (auto b : data) u64(b);
    end_array();
    return;
  }
  before_value();
  const ByteTexts& t = byte_texts();
  const std::size_t start = out_.size();
  out_.resize(start + 2 + 4 * data.size());  // upper bound: "255," per byte and the brackets
  char* p = out_.data() + start;
  *p++ = '[';
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) *p++ = ',';
    const auto b = data[i];
    std::memcpy(p, t.text[b].data(), 4);  // copies a spare byte or two; overwritten or cut below
    p += t.len[b];
  }
  *p++ = ']';
  out_.resize(static_cast<std::size_t>(p - out_.data()));
}

}  // namespace vesko::core::json
