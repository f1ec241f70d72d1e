/*
 * Holds secret bytes in a buffer that is zeroed before its memory is released or replaced,
 * converts bytes to and from hex, and starts libsodium once per process. The destructor and both
 * assignments go through wipe(), so the zeroing rests on that one method.
 */
#include "p2p/bytes.hpp"

#include <sodium.h>

#include <cstdlib>

namespace p2p {

SecretBytes::SecretBytes(std::size_t n) : data_(n, 0) {}
SecretBytes::SecretBytes(ByteView data) : data_(data.begin(), data.end()) {}
SecretBytes::SecretBytes(const SecretBytes& other) : data_(other.data_) {}
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) {
  other.data_.clear();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    data_ = other.data_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old contents must be zeroed first; the move would let go of that buffer unwiped.
    wipe();
    data_ = std::move(other.data_);
    other.data_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() {
  // sodium_memzero is not optimised away, as a plain memset before a free can be.
  if (!data_.empty()) sodium_memzero(data_.data(), data_.size());
  data_.clear();
}

std::string to_hex(ByteView data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Odd length or a non-hex character gives an empty result, the same as empty input, so callers
// that care must check the size.
Bytes from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) return {};
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

void ensure_sodium() {
  // sodium_init is itself thread-safe; a failure means no usable random source.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

}  // namespace p2p
