// Sixteen inputs side by side: lane j of every vector belongs to input j.
#include "backend.hpp"

#ifdef BLAKE3_X86
// GCC 12 warns about the deliberately undefined operand inside its own AVX-512 intrinsics.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

// The target attribute lets a function use AVX-512F instructions while the rest of the program is
// built for a plainer CPU. A forced inline needs a caller that has the same target enabled, which
// is why hash16 carries it too.
#define B3_AVX512 __attribute__((target("avx512f"), always_inline)) inline

namespace blake3::detail {
namespace {

constexpr std::size_t kDegree = 16;

B3_AVX512 __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
B3_AVX512 __m512i xor_(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }

// Mixes four state words in all sixteen lanes at once; a, b, c and d are indices into v, and x and
// y are message vectors. Each line reads what the line before wrote, so the order is fixed.
// AVX-512F can rotate 32-bit lanes directly, so no shift pairs or byte shuffles are needed.
B3_AVX512 void g(__m512i* v, int a, int b, int c, int d, __m512i x, __m512i y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = _mm512_ror_epi32(xor_(v[d], v[a]), 16);
  v[c] = add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(xor_(v[b], v[c]), 12);
  v[a] = add(add(v[a], v[b]), y);
  v[d] = _mm512_ror_epi32(xor_(v[d], v[a]), 8);
  v[c] = add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(xor_(v[b], v[c]), 7);
}

// R is a template argument so that the schedule lookups become constants. The first four calls mix
// columns and the last four mix diagonals; calls within a group touch separate words, but the
// diagonals need the finished columns. For R = 1, s[0] and s[1] are 2 and 6, so the first g reads
// message words 2 and 6.
template <int R>
B3_AVX512 void round_fn(__m512i* v, const __m512i* m) {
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

// Rows in, columns out: afterwards r[w] holds word w of each of the sixteen rows.
B3_AVX512 void transpose16(__m512i r[16]) {
  __m512i a[16], b[16];
  for (int k = 0; k < 8; ++k) {
    // In 128-bit lane L, the low unpack of rows 0 and 1 gives words 4L of both rows, then words 4L
    // + 1 of both. All rows are read here before any is overwritten, so the transpose can work in
    // place.
    a[2 * k] = _mm512_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
    a[2 * k + 1] = _mm512_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
  }
  // Within each 128-bit lane L, b[4k + i] holds word 4L + i of rows 4k..4k+3.
  for (int k = 0; k < 4; ++k) {
    b[4 * k + 0] = _mm512_unpacklo_epi64(a[4 * k], a[4 * k + 2]);
    b[4 * k + 1] = _mm512_unpackhi_epi64(a[4 * k], a[4 * k + 2]);
    b[4 * k + 2] = _mm512_unpacklo_epi64(a[4 * k + 1], a[4 * k + 3]);
    b[4 * k + 3] = _mm512_unpackhi_epi64(a[4 * k + 1], a[4 * k + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    // 0x44 takes lanes 0 and 1 of each operand and 0xEE takes lanes 2 and 3. So c0 holds words i
    // and 4 + i of rows 0 to 7, c1 holds words 8 + i and 12 + i, and c2 and c3 hold the same for
    // rows 8 to 15.
    const __m512i c0 = _mm512_shuffle_i32x4(b[i], b[4 + i], 0x44);
    const __m512i c1 = _mm512_shuffle_i32x4(b[i], b[4 + i], 0xEE);
    const __m512i c2 = _mm512_shuffle_i32x4(b[8 + i], b[12 + i], 0x44);
    const __m512i c3 = _mm512_shuffle_i32x4(b[8 + i], b[12 + i], 0xEE);
    // 0x88 keeps lanes 0 and 2 of each operand, and 0xDD lanes 1 and 3. For i = 1 the first
    // gathers word 1 of all sixteen rows in order, and the second gathers word 5.
    r[0 + i] = _mm512_shuffle_i32x4(c0, c2, 0x88);
    r[4 + i] = _mm512_shuffle_i32x4(c0, c2, 0xDD);
    r[8 + i] = _mm512_shuffle_i32x4(c1, c3, 0x88);
    r[12 + i] = _mm512_shuffle_i32x4(c1, c3, 0xDD);
  }
}

// Reads exactly sixteen input pointers and writes sixteen chaining values to out, with no
// alignment needed for either. With zero blocks the loop is skipped and each output is just the
// key words.
__attribute__((target("avx512f"))) void hash16(const std::uint8_t* const* inputs,
                                               std::size_t blocks, const std::uint32_t key[8],
                                               std::uint64_t counter, bool increment_counter,
                                               std::uint8_t flags, std::uint8_t flags_start,
                                               std::uint8_t flags_end, std::uint8_t* out) {
  __m512i h[16];
  for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(int(key[i]));
  alignas(64) std::uint32_t lo[kDegree], hi[kDegree];
  for (std::size_t j = 0; j < kDegree; ++j) {
    // The sum is made in 64 bits before it is split, so a carry reaches the high half. With
    // counter 0xFFFFFFF8 and incrementing on, lane 7 gets low 0xFFFFFFFF and high 0, while lane 8
    // gets low 0 and high 1.
    const std::uint64_t c = counter + (increment_counter ? j : 0);
    lo[j] = std::uint32_t(c);
    hi[j] = std::uint32_t(c >> 32);
  }
  const __m512i ctr_lo = _mm512_load_si512(lo);
  const __m512i ctr_hi = _mm512_load_si512(hi);
  const __m512i block_len = _mm512_set1_epi32(int(kBlockLen));

  for (std::size_t b = 0; b < blocks; ++b) {
    // The flags are rebuilt for each block, so the start and end bits do not leak into the middle
    // ones. A one-block input is both first and last and gets both.
    std::uint8_t f = flags;
    if (b == 0) f |= flags_start;
    if (b + 1 == blocks) f |= flags_end;
    __m512i m[16];
    for (std::size_t j = 0; j < kDegree; ++j) {
      // Sixteen input streams at once defeat the hardware prefetcher; a little help pays.
      _mm_prefetch(reinterpret_cast<const char*>(inputs[j] + (b + 4) * kBlockLen), _MM_HINT_T0);
      m[j] = _mm512_loadu_si512(inputs[j] + b * kBlockLen);
    }
    // Before this m[j] is the whole block of input j; afterwards m[w] is word w of every input,
    // which is the layout the rounds index.
    transpose16(m);
    __m512i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm512_set1_epi32(int(kIv[0])),
                     _mm512_set1_epi32(int(kIv[1])),
                     _mm512_set1_epi32(int(kIv[2])),
                     _mm512_set1_epi32(int(kIv[3])),
                     ctr_lo,
                     ctr_hi,
                     block_len,
                     _mm512_set1_epi32(int(f))};
    round_fn<0>(v, m);
    round_fn<1>(v, m);
    round_fn<2>(v, m);
    round_fn<3>(v, m);
    round_fn<4>(v, m);
    round_fn<5>(v, m);
    round_fn<6>(v, m);
    // Only the eight chaining words are kept. They replace h and feed the next block, so blocks of
    // one input cannot run in parallel; only the inputs can.
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
  }
  // Pad to a square so one transpose gives each input's eight words in its low half.
  for (int i = 8; i < 16; ++i) h[i] = _mm512_setzero_si512();
  transpose16(h);
  for (std::size_t j = 0; j < kDegree; ++j)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j * kOutLen),
                        _mm512_castsi512_si256(h[j]));
}

}  // namespace

void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                      std::uint8_t* out) {
  // Takes full groups of sixteen and leaves 0 to 15 inputs for the AVX2 path. For 35 inputs from
  // an incrementing counter of 100, the groups start at 100 and 116, and the last three inputs go
  // on from 132.
  while (num_inputs >= kDegree) {
    hash16(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += kDegree;
    inputs += kDegree;
    num_inputs -= kDegree;
    out += kDegree * kOutLen;
  }
  hash_many_avx2(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start,
                 flags_end, out);
}

}  // namespace blake3::detail

#endif
