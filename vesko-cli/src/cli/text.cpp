#include "cli/text.hpp"

#include <fmt/format.h>
#include <string.h>

#include "vesko-sync/peer_text.hpp"

namespace vesko::cli {
namespace {

struct Step {
  std::size_t length;  // bytes consumed: the scalar, or the maximal invalid subpart
  bool valid;
  char32_t scalar;
};

// Well-formed UTF-8 after the Unicode table: the second byte's range depends on the first.
Step next(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = at(0);
  if (c < 0x80) return {1, true, c};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false, 0};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false, 0};
    unsigned char b = at(k);
    if (b < lo || b > hi) return {k, false, 0};
    lo = 0x80;
    hi = 0xBF;
    value = (value << 6) | (b & 0x3F);
  }
  return {k, true, value};
}

bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Step st = next(bytes, i);
    if (!st.valid) return false;
    i += st.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Step st = next(bytes, i);
    if (st.valid)
      out.append(bytes.substr(i, st.length));
    else
      out.append("\xEF\xBF\xBD");
    i += st.length;
  }
  return out;
}

std::string shown_text(std::string_view bytes) { return sync::printable_peer_text(lossy_utf8(bytes)); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Step st = next(text, begin);
    if (!st.valid || !white(st.scalar)) break;
    begin += st.length;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    Step st = next(text, i);
    i += st.length;
    if (!st.valid || !white(st.scalar)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += next(text, i).length;
  return n;
}

std::string_view scalar_prefix(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) i += next(text, i).length;
  return text.substr(0, i);
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

}  // namespace vesko::cli
