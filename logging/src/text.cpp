/*
 * Validates and trims text by walking it one UTF-8 scalar at a time. Both public functions rest on
 * decode(): valid_utf8 stops at the first length of 0, while trim_white_space counts such a byte
 * as non-white and steps over it singly, so its scan still advances. The trimmed result is a view
 * into the caller's memory.
 */
#include "text.hpp"

#include <cstdint>

namespace logging::detail {
namespace {

// Decodes one scalar at s[i]; returns its length, 0 when the bytes are not well formed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bounds test comes first, so a sequence cut off by the end is refused without reading past
  // it.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    out = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    out = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Refuses overlong forms and surrogates: E0 80 80 would give 0, and ED A0 80 would give
    // U+D800.
    if (out < 0x800 || (out >= 0xD800 && out <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    out = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
          (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (out < 0x10000 || out > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  char32_t c;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  char32_t c;
  while (begin < s.size()) {
    std::size_t n = decode(s, begin, c);
    if (n == 0 || !white(c)) break;
    begin += n;
  }
  std::size_t end = begin;  // one past the last non-white scalar
  // White space inside the text survives, because a later non-white scalar moves `end` past it: "a
  // b " ends at 3.
  for (std::size_t i = begin; i < s.size();) {
    std::size_t n = decode(s, i, c);
    bool w = n != 0 && white(c);
    i += n == 0 ? 1 : n;
    if (!w) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace logging::detail
