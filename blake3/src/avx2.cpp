// Eight inputs side by side: lane j of every vector belongs to input j.
#include "backend.hpp"

#ifdef BLAKE3_X86
#include <immintrin.h>

#include <utility>

#define B3_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace blake3::detail {
namespace {

constexpr std::size_t kDegree = 8;

B3_AVX2 __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
B3_AVX2 __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
// vpshufb masks that rotate every 32-bit word right by a whole number of bytes.
constexpr std::array<std::uint8_t, 32> rot_bytes_mask(int bytes) {
  std::array<std::uint8_t, 32> m{};
  for (int i = 0; i < 32; ++i) m[i] = std::uint8_t((i & ~3) | ((i + bytes) & 3));
  return m;
}
alignas(32) constexpr auto kRot16 = rot_bytes_mask(2);
alignas(32) constexpr auto kRot8 = rot_bytes_mask(1);
// The byte masks stay in memory operands: held in registers they would cost two of the sixteen
// the state needs, and GCC then spills state instead.
B3_AVX2 __m256i shuffle_mem(__m256i x, const std::array<std::uint8_t, 32>& mask) {
  __m256i r;
  asm("vpshufb {%2, %1, %0|%0, %1, %2}"
      : "=x"(r)
      : "x"(x), "m"(*reinterpret_cast<const __m256i*>(mask.data())));
  return r;
}
B3_AVX2 __m256i rot16(__m256i x) { return shuffle_mem(x, kRot16); }
B3_AVX2 __m256i rot12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
B3_AVX2 __m256i rot8(__m256i x) { return shuffle_mem(x, kRot8); }
B3_AVX2 __m256i rot7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}
// The same as rot7, as a byte rotation and then one bit left, with one shift instead of two. Vector
// shifts may have a single pipe (on Zen 1 shared with stores), so half the G functions take this
// form to move work to the shuffle and add pipes.
B3_AVX2 __m256i rot7_by_bytes(__m256i x) {
  const __m256i y = rot8(x);
  return _mm256_or_si256(_mm256_add_epi32(y, y), _mm256_srli_epi32(y, 31));
}

// Sixteen state vectors fill every register, yet the shifted rotations need a temporary. Left to
// itself GCC spills and reloads state all through the rounds; parking one vector in memory at
// points where it is idle costs one store per step instead.
B3_AVX2 void park(__m256i& slot, __m256i x) {
  slot = x;
  asm("" : "+m"(slot));
}

// The four G functions of a column (D = 0) or diagonal (D = 1) step, each line advancing all
// four, so that independent work sits side by side for the out-of-order window. G function I
// works on v[A], v[B], v[C], v[E]; v[15] is parked while the rotations need a register.
template <int R, int D, int... I>
B3_AVX2 void half_round(__m256i* v, const __m256i* m, __m256i& slot,
                        std::integer_sequence<int, I...>) {
  constexpr const auto& s = kSchedule[R];
  constexpr auto A = [](int i) { return i; };
  constexpr auto B = [](int i) { return 4 + (i + D) % 4; };
  constexpr auto C = [](int i) { return 8 + (i + 2 * D) % 4; };
  constexpr auto E = [](int i) { return 12 + (i + 3 * D) % 4; };
  constexpr int o = 8 * D;
  ((v[A(I)] = add(add(v[A(I)], v[B(I)]), m[s[o + 2 * I]])), ...);
  v[15] = slot;
  ((v[E(I)] = rot16(xor_(v[E(I)], v[A(I)]))), ...);
  ((v[C(I)] = add(v[C(I)], v[E(I)])), ...);
  park(slot, v[15]);
  ((v[B(I)] = rot12(xor_(v[B(I)], v[C(I)]))), ...);
  ((v[A(I)] = add(add(v[A(I)], v[B(I)]), m[s[o + 2 * I + 1]])), ...);
  v[15] = slot;
  ((v[E(I)] = rot8(xor_(v[E(I)], v[A(I)]))), ...);
  ((v[C(I)] = add(v[C(I)], v[E(I)])), ...);
  park(slot, v[15]);
  ((v[B(I)] = (I % 2 ? rot7_by_bytes : rot7)(xor_(v[B(I)], v[C(I)]))), ...);
}

template <int R>
B3_AVX2 void round_fn(__m256i* v, const __m256i* m, __m256i& slot) {
  half_round<R, 0>(v, m, slot, std::make_integer_sequence<int, 4>());
  half_round<R, 1>(v, m, slot, std::make_integer_sequence<int, 4>());
}

// Rows in, columns out, within each 128-bit half: afterwards r[w] holds word w of each row.
B3_AVX2 void transpose4(__m256i r[4]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  r[0] = _mm256_unpacklo_epi64(t0, t2);
  r[1] = _mm256_unpackhi_epi64(t0, t2);
  r[2] = _mm256_unpacklo_epi64(t1, t3);
  r[3] = _mm256_unpackhi_epi64(t1, t3);
}

// Input j fills the low half of row j and input j + 4 the high half, so the transpose never
// crosses halves (a lane-crossing permute costs several times an unpack on some CPUs).
B3_AVX2 void load_message(const std::uint8_t* const* inputs, std::size_t offset, __m256i m[16]) {
  for (std::size_t q = 0; q < 4; ++q) {
    __m256i* r = m + 4 * q;
    for (std::size_t j = 0; j < 4; ++j) {
      const std::uint8_t* lo = inputs[j] + offset + 16 * q;
      const std::uint8_t* hi = inputs[j + 4] + offset + 16 * q;
      r[j] = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
    }
    transpose4(r);
  }
}

// Eight input streams at once defeat the hardware prefetcher; a little help pays. Past the end
// of these inputs it fetches the start of `next`, the inputs of the following call, which would
// otherwise open every call with eight misses.
B3_AVX2 void prefetch_ahead(const std::uint8_t* const* inputs, const std::uint8_t* const* next,
                            std::size_t block, std::size_t blocks) {
  constexpr std::size_t kAhead = 4;
  const std::size_t b = block + kAhead;
  if (b >= 2 * blocks) return;
  const std::uint8_t* const* base = b < blocks ? inputs : next;
  const std::size_t offset = (b < blocks ? b : b - blocks) * kBlockLen;
  for (std::size_t j = 0; j < kDegree; ++j)
    _mm_prefetch(reinterpret_cast<const char*>(base[j] + offset), _MM_HINT_T0);
}

__attribute__((target("avx2"))) void hash8(const std::uint8_t* const* inputs,
                                           const std::uint8_t* const* next, std::size_t blocks,
                                           const std::uint32_t key[8], std::uint64_t counter,
                                           bool increment_counter, std::uint8_t flags,
                                           std::uint8_t flags_start, std::uint8_t flags_end,
                                           std::uint8_t* out) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(int(key[i]));
  alignas(32) std::uint32_t lo[kDegree], hi[kDegree];
  for (std::size_t j = 0; j < kDegree; ++j) {
    const std::uint64_t c = counter + (increment_counter ? j : 0);
    lo[j] = std::uint32_t(c);
    hi[j] = std::uint32_t(c >> 32);
  }
  const __m256i ctr_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i ctr_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  const __m256i block_len = _mm256_set1_epi32(int(kBlockLen));

  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t f = flags;
    if (b == 0) f |= flags_start;
    if (b + 1 == blocks) f |= flags_end;
    __m256i m[16];
    load_message(inputs, b * kBlockLen, m);
    prefetch_ahead(inputs, next, b, blocks);
    __m256i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm256_set1_epi32(int(kIv[0])),
                     _mm256_set1_epi32(int(kIv[1])),
                     _mm256_set1_epi32(int(kIv[2])),
                     _mm256_set1_epi32(int(kIv[3])),
                     ctr_lo,
                     ctr_hi,
                     block_len,
                     _mm256_set1_epi32(int(f))};
    __m256i slot;
    park(slot, v[15]);
    round_fn<0>(v, m, slot);
    round_fn<1>(v, m, slot);
    round_fn<2>(v, m, slot);
    round_fn<3>(v, m, slot);
    round_fn<4>(v, m, slot);
    round_fn<5>(v, m, slot);
    round_fn<6>(v, m, slot);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
  }
  // Now h[0..3] hold words 0-3, h[4..7] words 4-7, inputs j and j + 4 in the two halves.
  transpose4(h);
  transpose4(h + 4);
  for (std::size_t j = 0; j < 4; ++j) {
    auto* lo = reinterpret_cast<__m128i*>(out + j * kOutLen);
    auto* hi = reinterpret_cast<__m128i*>(out + (j + 4) * kOutLen);
    _mm_storeu_si128(lo, _mm256_castsi256_si128(h[j]));
    _mm_storeu_si128(lo + 1, _mm256_castsi256_si128(h[4 + j]));
    _mm_storeu_si128(hi, _mm256_extracti128_si256(h[j], 1));
    _mm_storeu_si128(hi + 1, _mm256_extracti128_si256(h[4 + j], 1));
  }
}

}  // namespace

void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out) {
  while (num_inputs >= kDegree) {
    const std::uint8_t* const* next = num_inputs >= 2 * kDegree ? inputs + kDegree : inputs;
    hash8(inputs, next, blocks, key, counter, increment_counter, flags, flags_start, flags_end,
          out);
    if (increment_counter) counter += kDegree;
    inputs += kDegree;
    num_inputs -= kDegree;
    out += kDegree * kOutLen;
  }
  hash_many_sse41(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start,
                  flags_end, out);
}

}  // namespace blake3::detail

#endif
