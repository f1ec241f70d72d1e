// Small helpers for byte-level test tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dravo::testing {

// "F9 00 01" -> {0xF9, 0x00, 0x01}; blanks are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // The high digit waiting for its partner, or -1 between bytes. In "F9", F stores 15 and 9
  // completes 15 * 16 + 9 = 249.
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      // Skipping keeps a waiting digit, so "F 9" also gives 0xF9.
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  // A last digit without a partner adds no byte.
  return out;
}

// Writes upper-case pairs with single blanks between them, a form that hex() reads back to the
// same bytes.
inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace dravo::testing
