#pragma once

// BLAKE3: plain hash, keyed hash and key derivation, incremental input, 32-byte or extendable
// output. The compression work is spread over SIMD lanes (SSE4.1, kAvx2 or AVX-512, whichever
// the CPU has, chosen once at run time); the portable path gives the same bytes everywhere.
//
// A Hasher is a plain value: no sharing, no locks. Use one per thread; copies are independent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace blake3 {

inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;

using Digest = std::array<std::uint8_t, kOutLen>;
using Key = std::array<std::uint8_t, kKeyLen>;

namespace detail {
struct Backend;
struct HasherAccess;
}  // namespace detail

class Hasher {
 public:
  // Plain (unkeyed) hashing.
  Hasher();
  // Keyed hashing (a MAC or PRF under a 32-byte key).
  static Hasher keyed(std::span<const std::uint8_t, kKeyLen> key);
  // Key derivation: the context string should be hard-coded, globally unique and
  // application-specific; the key material then goes in through update().
  static Hasher derive_key(std::string_view context);

  Hasher& update(std::span<const std::uint8_t> input);
  Hasher& update(const void* data, std::size_t len);

  // Finalising does not consume the state: more input may follow and give a new result.
  Digest finalize() const;
  // Extendable output: `out.size()` bytes of the output stream, starting `seek` bytes in.
  void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;

  // Back to the state right after construction, keeping the mode and key.
  void reset();

 private:
  friend struct detail::HasherAccess;
  struct Output;

  Hasher(const std::uint32_t key[8], std::uint8_t flags, const detail::Backend* backend);

  void chunk_reset(std::uint64_t counter);
  std::size_t chunk_len() const;
  void chunk_update(const std::uint8_t* input, std::size_t len);
  Output chunk_output() const;
  void push_cv(const std::uint32_t cv[8], std::uint64_t chunk_counter);
  void merge_cv_stack(std::uint64_t total_chunks);
  void compress_subtree_to_two(const std::uint8_t* input, std::size_t len,
                               std::uint64_t chunk_counter, std::uint32_t out[16]) const;
  Output final_output() const;

  static constexpr std::size_t kMaxDepth = 54;  // 2^54 chunks of 2^10 bytes: the whole u64 range

  const detail::Backend* backend_;
  std::uint32_t key_[8];
  std::uint8_t flags_;

  // The chunk being filled.
  std::uint32_t chunk_cv_[8];
  std::uint64_t chunk_counter_;
  std::uint8_t chunk_buf_[kBlockLen];
  std::uint8_t chunk_buf_len_;
  std::uint8_t chunk_blocks_done_;

  // Chaining values of completed subtrees, largest first.
  std::uint8_t stack_len_;
  std::uint32_t stack_[kMaxDepth + 1][8];
};

Digest hash(std::span<const std::uint8_t> input);
Digest keyed_hash(std::span<const std::uint8_t, kKeyLen> key, std::span<const std::uint8_t> input);
// Derives `out.size()` bytes from `material` under `context`.
void derive_key(std::string_view context, std::span<const std::uint8_t> material,
                std::span<std::uint8_t> out);

// Lowercase hexadecimal, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Name of the SIMD path in use: "avx512", "avx2", "sse41" or "portable".
std::string_view backend_name();

}  // namespace blake3
