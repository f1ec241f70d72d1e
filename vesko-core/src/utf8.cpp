/*
 * Checks UTF-8 strictly and repairs it for display. is_valid_utf8 steps through the text by
 * utf8_sequence_length and stops at the first bad sequence, while lossy_utf8 uses its own scanner,
 * which also reports how many bytes one replacement character covers.
 */
#include "vesko-core/utf8.hpp"

#include <cstdint>
#include <string>

namespace vesko::core {

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t min;
  std::uint32_t cp;
  if ((c & 0xe0) == 0xc0) {
    n = 2, min = 0x80, cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, min = 0x800, cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (text.size() < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3f);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF. For example, C0 80 decodes to 0,
  // below the two-byte minimum 0x80.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

namespace {

// Length of the well-formed UTF-8 sequence that starts s, or 0 when there is none; `broken` is
// then the length of the ill-formed start (lead byte and fitting continuations) that one U+FFFD
// stands for.
std::size_t lossy_sequence(std::string_view s, std::size_t& broken) {
  const auto at = [&](std::size_t i) -> int {
    // Past the end gives -1, below every lower bound, so a cut-off sequence fails like a wrong
    // byte.
    return i < s.size() ? static_cast<unsigned char>(s[i]) : -1;
  };
  const int c = at(0);
  broken = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // Only the second byte's range varies: E0 and F0 raise lo against overlong forms, ED lowers hi
  // against surrogates, F4 lowers hi to stop at U+10FFFF.
  int lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    const int x = at(i);
    if (x < (i == 1 ? lo : 0x80) || x > (i == 1 ? hi : 0xBF)) return 0;
    // E2 82 followed by "(" leaves broken at 2, so both bytes become one U+FFFD and "(" survives.
    broken = i + 1;
  }
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    std::size_t broken = 1;
    if (const std::size_t n = lossy_sequence(s, broken); n > 0) {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    } else {
      out.append("\xEF\xBF\xBD");
      s.remove_prefix(broken);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace vesko::core
