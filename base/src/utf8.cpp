/*
 * Decodes UTF-8 one step at a time; validation, lossy conversion and trimming all walk a text by
 * adding each step's length. That length is at least 1 even for invalid input, so the walks end.
 */
#include "base/utf8.hpp"

namespace base {

Utf8Step decode_utf8(std::string_view s, std::size_t i) {
  constexpr Utf8Step kInvalidLead{1, false, 0xFFFD};
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = at(0);
  if (c < 0x80) return {1, true, c};
  std::size_t need;
  // Narrowing the second byte is enough to reject overlong forms, surrogates and values above
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range depends on the first
  char32_t value;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, value = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Stray continuation bytes, C0, C1 and F5 upwards can't start a sequence.
    return kInvalidLead;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false, 0xFFFD};
    const unsigned char b = at(k);
    // The offending byte is not consumed, as it may start the next step: E2 82 41 gives an invalid
    // step of 2, then 'A'.
    if (b < lo || b > hi) return {k, false, 0xFFFD};
    lo = 0x80, hi = 0xBF;
    // E2 82 AC builds 0x2, 0x82, then 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {k, true, value};
}

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const Utf8Step st = decode_utf8(text, 0);
  return st.valid ? st.length : 0;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step st = decode_utf8(text, i);
    if (!st.valid) return false;
    i += st.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step st = decode_utf8(bytes, i);
    if (st.valid) {
      out.append(bytes.substr(i, st.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += st.length;
  }
  return out;
}

namespace {

bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step st = decode_utf8(text, begin);
    if (!st.valid || !white(st.scalar)) break;
    begin += st.length;
  }
  // Found by walking forward, since steps are defined from their first byte. " a b " gives begin 1
  // and end 4; an all-white text leaves both at its size, so the result is empty.
  std::size_t end = begin;  // one past the last non-white step
  for (std::size_t i = begin; i < text.size();) {
    const Utf8Step st = decode_utf8(text, i);
    i += st.length;
    if (!st.valid || !white(st.scalar)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace base
