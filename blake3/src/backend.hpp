#pragma once

// Internals shared by the portable core and the SIMD paths.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "blake3/blake3.hpp"

namespace blake3::detail {

enum Flag : std::uint8_t {
  CHUNK_START = 1 << 0,
  CHUNK_END = 1 << 1,
  PARENT = 1 << 2,
  ROOT = 1 << 3,
  KEYED_HASH = 1 << 4,
  DERIVE_KEY_CONTEXT = 1 << 5,
  DERIVE_KEY_MATERIAL = 1 << 6,
};

inline constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

inline constexpr std::uint8_t kPermutation[16] = {2, 6,  3,  10, 7, 0,  4,  13,
                                                  1, 11, 12, 5,  9, 14, 15, 8};

// kSchedule[r][i]: which message word the i-th slot of round r reads. Round 0 reads in order;
// each later round applies the permutation once more.
inline constexpr auto kSchedule = [] {
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r)
    for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
  return s;
}();

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

inline void store32(std::uint8_t* p, std::uint32_t w) {
  p[0] = std::uint8_t(w);
  p[1] = std::uint8_t(w >> 8);
  p[2] = std::uint8_t(w >> 16);
  p[3] = std::uint8_t(w >> 24);
}

inline void load_words(const std::uint8_t* p, std::uint32_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = load32(p + 4 * i);
}

inline void store_words(std::uint8_t* p, const std::uint32_t* w, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) store32(p + 4 * i, w[i]);
}

// The compression function. `out` receives all 16 words of the final state (the first 8 are the
// new chaining value; all 16 are extended output).
void compress(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
              std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
              std::uint32_t out[16]);

// Hashes `num_inputs` inputs of `blocks` full blocks each, all starting from `key`; input i gets
// counter `counter + i` when `increment_counter`, else `counter`. The first block adds
// `flags_start`, the last `flags_end`. Writes 32 bytes of chaining value per input to `out`.
using HashManyFn = void (*)(const std::uint8_t* const* inputs, std::size_t num_inputs,
                            std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                            bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                            std::uint8_t flags_end, std::uint8_t* out);

void hash_many_portable(const std::uint8_t* const* inputs, std::size_t num_inputs,
                        std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                        bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                        std::uint8_t flags_end, std::uint8_t* out);

#if defined(__x86_64__) || defined(__i386__)
#define BLAKE3_X86 1
void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                     std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                     std::uint8_t* out);
void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out);
void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                      std::uint8_t* out);
#endif

struct Backend {
  const char* name;
  std::size_t degree;  // inputs hashed side by side
  HashManyFn hash_many;
};

// The fastest path this CPU runs, chosen once.
const Backend& best_backend();
// Every path this CPU runs, portable first.
std::vector<const Backend*> available_backends();

struct HasherAccess {
  static Hasher plain(const Backend& b);
  static Hasher keyed(const Backend& b, std::span<const std::uint8_t, kKeyLen> key);
  static Hasher derive_key(const Backend& b, std::string_view context);
};

}  // namespace blake3::detail
