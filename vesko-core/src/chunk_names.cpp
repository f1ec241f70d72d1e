/*
 * Maps a chunk hash to its path and a file name back to its hash, and makes and recognises the
 * temporary names used during a write. temp_chunk_name and is_temp_chunk_name must agree on
 * prefix, digit count and separator, or leftovers would no longer be recognised.
 */
#include "chunk_names.hpp"

#include <sodium.h>

#include <blake3/blake3.hpp>
#include <cstdint>
#include <span>

#include "vesko-core/chunk_path.hpp"

namespace vesko::core {

namespace {

constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::size_t kHashDigits = 64;

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool all_hex(std::string_view s) {
  for (const char c : s) {
    if (hex_digit_value(c) < 0) return false;
  }
  return true;
}

// Unique within the process without a system call per name: a random start per thread, then a
// count.
std::string temp_suffix() {
  // The lambda runs once per thread, at its first name; after that only the count moves on, and
  // unsigned overflow simply wraps to 0.
  thread_local std::uint64_t next = [] {
    std::uint64_t seed = 0;
    randombytes_buf(&seed, sizeof seed);
    return seed;
  }();
  const std::uint64_t n = next++;
  std::uint8_t bytes[8];
  // Lowest byte first: a count of 0x0102 gives the bytes 02 01 00 and so on.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return blake3::to_hex(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

}  // namespace

std::filesystem::path chunk_path(const std::filesystem::path& data_dir, const ChunkHash& hash) {
  const std::string hex = chunk_hash_hex(hash);
  // A hash whose hex form starts with "ab" lies in the subfolder "ab", under its full 64-digit
  // name.
  return data_dir / hex.substr(0, 2) / hex;
}

std::optional<ChunkHash> chunk_hash_of_name(std::string_view name) {
  if (name.size() != kHashDigits) return std::nullopt;
  ChunkHash h{};
  for (std::size_t i = 0; i < h.size(); ++i) {
    const int hi = hex_digit_value(name[2 * i]), lo = hex_digit_value(name[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The digits 'a' and '3' give 10 << 4 | 3 = 163, which is 0xa3.
    h[i] = std::uint8_t(hi << 4 | lo);
  }
  return h;
}

std::string temp_chunk_name(std::string_view chunk_name) {
  std::string name(kTempPrefix);
  name += chunk_name;
  name += '-';
  name += temp_suffix();
  return name;
}

bool is_temp_chunk_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  name.remove_prefix(kTempPrefix.size());
  // At least 64 digits, the dash and one suffix digit must remain, 66 characters, which also keeps
  // the index 64 within the name.
  if (name.size() < kHashDigits + 2 || name[kHashDigits] != '-') return false;
  return all_hex(name.substr(0, kHashDigits)) && all_hex(name.substr(kHashDigits + 1));
}

}  // namespace vesko::core
