/*
 * Runs the BLAKE3 compression in plain integer code, one state at a time. compress_state builds
 * the sixteen-word state and mixes it for seven rounds, but leaves the final folding to its
 * callers. compress folds it into sixteen output words, while hash_many_portable keeps eight and
 * chains them through the blocks of each input. The SSE4.1 path also sends its leftover inputs
 * here.
 */
#include "backend.hpp"

namespace blake3::detail {
namespace {

// n must be from 1 to 31, since a shift by 32 is undefined for a 32-bit word.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

template <int R>
inline void round_fn(std::uint32_t* v, const std::uint32_t* m) {
  constexpr const auto& s = kSchedule[R];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

inline void compress_state(std::uint32_t v[16], const std::uint32_t cv[8],
                           const std::uint8_t block[kBlockLen], std::uint8_t block_len,
                           std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  load_words(block, m, 16);
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  for (int i = 0; i < 4; ++i) v[8 + i] = kIv[i];
  // The 64-bit counter takes two state words, low half first; the SIMD paths use the same order.
  v[12] = std::uint32_t(counter);
  v[13] = std::uint32_t(counter >> 32);
  // A short block is padded with zeros, so its true length goes into the state to tell padding
  // from real zero bytes.
  v[14] = block_len;
  v[15] = flags;
  round_fn<0>(v, m);
  round_fn<1>(v, m);
  round_fn<2>(v, m);
  round_fn<3>(v, m);
  round_fn<4>(v, m);
  round_fn<5>(v, m);
  round_fn<6>(v, m);
}

}  // namespace

void compress(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
              std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
              std::uint32_t out[16]) {
  std::uint32_t v[16];
  compress_state(v, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) {
    // out must not overlap cv: this write comes before cv[i] is read on the next line.
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
}

void hash_many_portable(const std::uint8_t* const* inputs, std::size_t num_inputs,
                        std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                        bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                        std::uint8_t flags_end, std::uint8_t* out) {
  for (std::size_t i = 0; i < num_inputs; ++i) {
    std::uint32_t cv[8];
    for (int w = 0; w < 8; ++w) cv[w] = key[w];
    // The counter belongs to the input, not the block, so it stays the same through the block
    // loop.
    const std::uint64_t ctr = increment_counter ? counter + i : counter;
    for (std::size_t b = 0; b < blocks; ++b) {
      std::uint8_t f = flags;
      if (b == 0) f |= flags_start;
      if (b + 1 == blocks) f |= flags_end;
      std::uint32_t v[16];
      compress_state(v, cv, inputs[i] + b * kBlockLen, kBlockLen, ctr, f);
      // Folding the halves gives the chaining value that the next block starts from.
      for (int w = 0; w < 8; ++w) cv[w] = v[w] ^ v[w + 8];
    }
    store_words(out + i * kOutLen, cv, 8);
  }
}

}  // namespace blake3::detail
