/*
 * Converts bytes to and from base-58 text by treating the input as one big-endian number and
 * changing its base digit by digit. Leading zero bytes carry no numeric value, so they are counted
 * apart and stand as leading '1' characters, which lets a round trip keep the length.
 */
#include "p2p/base58.hpp"

#include <algorithm>

namespace p2p {
namespace {
constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
}

std::string base58_encode(ByteView data) {
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first; size bound log(256)/log(58) < 1.37.
  std::vector<std::uint8_t> digits;
  digits.reserve(data.size() * 138 / 100 + 1);
  // Each byte multiplies the number so far by 256 and adds itself: {0x01, 0x00} gives 256 = 4 * 58
  // + 24, digits {24, 4}, text "5R".
  for (std::size_t i = zeros; i < data.size(); ++i) {
    unsigned carry = data[i];
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::optional<Bytes> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint8_t> bytes;  // least significant first
  bytes.reserve(text.size() * 733 / 1000 + 1);
  for (std::size_t i = ones; i < text.size(); ++i) {
    // The range stops before the terminating NUL, so a NUL in the text is rejected like other
    // foreign characters.
    const char* p = std::find(kAlphabet, kAlphabet + 58, text[i]);
    if (p == kAlphabet + 58) return std::nullopt;
    unsigned carry = static_cast<unsigned>(p - kAlphabet);
    for (auto& b : bytes) {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace p2p
