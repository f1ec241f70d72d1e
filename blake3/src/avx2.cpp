// Eight inputs side by side: lane j of every vector belongs to input j.
#include "backend.hpp"

#ifdef BLAKE3_X86
#include <immintrin.h>

#define B3_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace blake3::detail {
namespace {

constexpr std::size_t DEGREE = 8;

B3_AVX2 __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
B3_AVX2 __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
B3_AVX2 __m256i rot16(__m256i x) {
  return _mm256_shuffle_epi8(
      x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14, 9, 8,
                         11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
B3_AVX2 __m256i rot12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
B3_AVX2 __m256i rot8(__m256i x) {
  return _mm256_shuffle_epi8(
      x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14, 13, 8,
                         11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
B3_AVX2 __m256i rot7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

B3_AVX2 void g(__m256i* v, int a, int b, int c, int d, __m256i x, __m256i y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = rot16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), y);
  v[d] = rot8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor_(v[b], v[c]));
}

template <int R>
B3_AVX2 void round_fn(__m256i* v, const __m256i* m) {
  constexpr const auto& s = SCHEDULE[R];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// Rows in, columns out: afterwards r[w] holds word w of each of the eight rows.
B3_AVX2 void transpose8(__m256i r[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

B3_AVX2 void load_message(const std::uint8_t* const* inputs, std::size_t offset, __m256i m[16]) {
  for (std::size_t half = 0; half < 2; ++half) {
    __m256i* r = m + 8 * half;
    for (std::size_t j = 0; j < DEGREE; ++j) {
      // Eight input streams at once defeat the hardware prefetcher; a little help pays.
      if (half == 0)
        _mm_prefetch(reinterpret_cast<const char*>(inputs[j] + offset + 4 * BLOCK_LEN),
                     _MM_HINT_T0);
      r[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[j] + offset + 32 * half));
    }
    transpose8(r);
  }
}

__attribute__((target("avx2"))) void hash8(const std::uint8_t* const* inputs, std::size_t blocks,
                                           const std::uint32_t key[8], std::uint64_t counter,
                                           bool increment_counter, std::uint8_t flags,
                                           std::uint8_t flags_start, std::uint8_t flags_end,
                                           std::uint8_t* out) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(int(key[i]));
  alignas(32) std::uint32_t lo[DEGREE], hi[DEGREE];
  for (std::size_t j = 0; j < DEGREE; ++j) {
    const std::uint64_t c = counter + (increment_counter ? j : 0);
    lo[j] = std::uint32_t(c);
    hi[j] = std::uint32_t(c >> 32);
  }
  const __m256i ctr_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i ctr_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  const __m256i block_len = _mm256_set1_epi32(int(BLOCK_LEN));

  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t f = flags;
    if (b == 0) f |= flags_start;
    if (b + 1 == blocks) f |= flags_end;
    __m256i m[16];
    load_message(inputs, b * BLOCK_LEN, m);
    __m256i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm256_set1_epi32(int(IV[0])),
                     _mm256_set1_epi32(int(IV[1])),
                     _mm256_set1_epi32(int(IV[2])),
                     _mm256_set1_epi32(int(IV[3])),
                     ctr_lo,
                     ctr_hi,
                     block_len,
                     _mm256_set1_epi32(int(f))};
    round_fn<0>(v, m);
    round_fn<1>(v, m);
    round_fn<2>(v, m);
    round_fn<3>(v, m);
    round_fn<4>(v, m);
    round_fn<5>(v, m);
    round_fn<6>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
  }
  transpose8(h);
  for (std::size_t j = 0; j < DEGREE; ++j)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j * OUT_LEN), h[j]);
}

}  // namespace

void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out) {
  while (num_inputs >= DEGREE) {
    hash8(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += DEGREE;
    inputs += DEGREE;
    num_inputs -= DEGREE;
    out += DEGREE * OUT_LEN;
  }
  hash_many_sse41(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start,
                  flags_end, out);
}

}  // namespace blake3::detail

#endif
