// Four inputs side by side: lane j of every vector belongs to input j.
#include "backend.hpp"

#ifdef BLAKE3_X86
#include <immintrin.h>

#include <utility>

// Enables SSE4.1 for single functions only, so the file needs no special build flags. Callers of
// these forced inlines must have the target enabled as well, as hash4 does.
#define B3_SSE41 __attribute__((target("sse4.1"), always_inline)) inline

namespace blake3::detail {
namespace {

constexpr std::size_t kDegree = 4;

B3_SSE41 __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
B3_SSE41 __m128i xor_(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
// pshufb masks that rotate every 32-bit word right by a whole number of bytes.
constexpr std::array<std::uint8_t, 16> rot_bytes_mask(int bytes) {
  std::array<std::uint8_t, 16> m{};
  // i & ~3 stays inside the byte's own word, and (i + bytes) & 3 picks the source byte within it.
  // For bytes = 1 the mask starts 1, 2, 3, 0, 5, 6, 7, 4: each low byte comes from the next higher
  // one, which is a right rotation by 8 on a little-endian word.
  for (int i = 0; i < 16; ++i) m[i] = std::uint8_t((i & ~3) | ((i + bytes) & 3));
  return m;
}
// The alignment is required, because the SSE form of pshufb faults on a memory operand that is not
// 16-byte aligned.
alignas(16) constexpr auto kRot16 = rot_bytes_mask(2);
alignas(16) constexpr auto kRot8 = rot_bytes_mask(1);
// Masks in memory operands and a parked state vector, as in the kAvx2 path: together they keep
// GCC from spilling state through the rounds.
B3_SSE41 __m128i shuffle_mem(__m128i x, const std::array<std::uint8_t, 16>& mask) {
  // The braces hold the AT&T and Intel operand orders, so the line assembles in either syntax.
  // "+x" marks x as both read and written, and "m" stops the compiler from loading the mask into a
  // register.
  asm("pshufb {%1, %0|%0, %1}" : "+x"(x) : "m"(*reinterpret_cast<const __m128i*>(mask.data())));
  return x;
}
B3_SSE41 __m128i rot16(__m128i x) { return shuffle_mem(x, kRot16); }
// SSE4.1 has no 32-bit rotate, and 12 is not a whole number of bytes, so this takes two shifts
// that add up to 32. Both shifts need the original x, hence the extra register.
B3_SSE41 __m128i rot12(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
B3_SSE41 __m128i rot8(__m128i x) { return shuffle_mem(x, kRot8); }
B3_SSE41 __m128i rot7(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

// Frees x's register for the rotations' temporary until the next load from `slot`.
B3_SSE41 void park(__m128i& slot, __m128i x) {
  slot = x;
  // Emits no instruction, but tells the compiler that slot is read and changed in memory. It must
  // therefore store the value and cannot reuse its register copy at the next load.
  asm("" : "+m"(slot));
}

// The four G functions of a column (D = 0) or diagonal (D = 1) step advanced together, as in
// the kAvx2 path; v[15] is parked while the rotations need a register.
template <int R, int D, int... I>
B3_SSE41 void half_round(__m128i* v, const __m128i* m, __m128i& slot,
                         std::integer_sequence<int, I...>) {
  constexpr const auto& s = kSchedule[R];
  // These map G number i to its state words. With D = 0, i = 0 gives 0, 4, 8, 12; with D = 1 it
  // gives 0, 5, 10, 15, and i = 3 wraps round to 3, 4, 9, 14. Choosing indices this way avoids
  // moving rows between the steps.
  constexpr auto A = [](int i) { return i; };
  constexpr auto B = [](int i) { return 4 + (i + D) % 4; };
  constexpr auto C = [](int i) { return 8 + (i + 2 * D) % 4; };
  constexpr auto E = [](int i) { return 12 + (i + 3 * D) % 4; };
  constexpr int o = 8 * D;
  ((v[A(I)] = add(add(v[A(I)], v[B(I)]), m[s[o + 2 * I]])), ...);
  // The E step is the first here to read v[15], so it is fetched only now. On entry slot must hold
  // its current value.
  v[15] = slot;
  ((v[E(I)] = rot16(xor_(v[E(I)], v[A(I)]))), ...);
  ((v[C(I)] = add(v[C(I)], v[E(I)])), ...);
  // v[15] has just been used by the C step and is not read again until the second rotation of E,
  // so it can leave its register while rot12 needs a temporary.
  park(slot, v[15]);
  ((v[B(I)] = rot12(xor_(v[B(I)], v[C(I)]))), ...);
  ((v[A(I)] = add(add(v[A(I)], v[B(I)]), m[s[o + 2 * I + 1]])), ...);
  v[15] = slot;
  ((v[E(I)] = rot8(xor_(v[E(I)], v[A(I)]))), ...);
  ((v[C(I)] = add(v[C(I)], v[E(I)])), ...);
  // Parking again leaves slot current on exit, as the next half round expects.
  park(slot, v[15]);
  ((v[B(I)] = rot7(xor_(v[B(I)], v[C(I)]))), ...);
}

// The column half must finish before the diagonal half, which reads its results; slot carries
// v[15] from one to the other.
template <int R>
B3_SSE41 void round_fn(__m128i* v, const __m128i* m, __m128i& slot) {
  half_round<R, 0>(v, m, slot, std::make_integer_sequence<int, 4>());
  half_round<R, 1>(v, m, slot, std::make_integer_sequence<int, 4>());
}

// Rows in, columns out.
B3_SSE41 void transpose4(__m128i r[4]) {
  // t0 holds word 0 of rows 0 and 1, then word 1 of both, and t2 the same for rows 2 and 3;
  // joining their low halves gives word 0 of all four rows. The four temporaries are complete
  // before r is overwritten.
  const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]);
  const __m128i t1 = _mm_unpackhi_epi32(r[0], r[1]);
  const __m128i t2 = _mm_unpacklo_epi32(r[2], r[3]);
  const __m128i t3 = _mm_unpackhi_epi32(r[2], r[3]);
  r[0] = _mm_unpacklo_epi64(t0, t2);
  r[1] = _mm_unpackhi_epi64(t0, t2);
  r[2] = _mm_unpacklo_epi64(t1, t3);
  r[3] = _mm_unpackhi_epi64(t1, t3);
}

// A register holds only a quarter of a block, so each quarter is loaded from all four inputs and
// transposed by itself. For q = 2, bytes 32 to 47 of each block become m[8] to m[11], one message
// word per vector.
B3_SSE41 void load_message(const std::uint8_t* const* inputs, std::size_t offset, __m128i m[16]) {
  for (std::size_t q = 0; q < 4; ++q) {
    __m128i* r = m + 4 * q;
    for (std::size_t j = 0; j < kDegree; ++j)
      r[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs[j] + offset + 16 * q));
    transpose4(r);
  }
}

__attribute__((target("sse4.1"))) void hash4(const std::uint8_t* const* inputs, std::size_t blocks,
                                             const std::uint32_t key[8], std::uint64_t counter,
                                             bool increment_counter, std::uint8_t flags,
                                             std::uint8_t flags_start, std::uint8_t flags_end,
                                             std::uint8_t* out) {
  __m128i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm_set1_epi32(int(key[i]));
  alignas(16) std::uint32_t lo[kDegree], hi[kDegree];
  for (std::size_t j = 0; j < kDegree; ++j) {
    // Adding in 64 bits keeps the carry between the halves. From 0xFFFFFFFE with incrementing on,
    // the low words are 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1, and the high words 0, 0, 1 and 1.
    const std::uint64_t c = counter + (increment_counter ? j : 0);
    lo[j] = std::uint32_t(c);
    hi[j] = std::uint32_t(c >> 32);
  }
  const __m128i ctr_lo = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
  const __m128i ctr_hi = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
  const __m128i block_len = _mm_set1_epi32(int(kBlockLen));

  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t f = flags;
    if (b == 0) f |= flags_start;
    if (b + 1 == blocks) f |= flags_end;
    __m128i m[16];
    load_message(inputs, b * kBlockLen, m);
    __m128i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm_set1_epi32(int(kIv[0])),
                     _mm_set1_epi32(int(kIv[1])),
                     _mm_set1_epi32(int(kIv[2])),
                     _mm_set1_epi32(int(kIv[3])),
                     ctr_lo,
                     ctr_hi,
                     block_len,
                     _mm_set1_epi32(int(f))};
    __m128i slot;
    // The first half round loads v[15] from slot, so slot must be filled before the rounds start.
    park(slot, v[15]);
    round_fn<0>(v, m, slot);
    round_fn<1>(v, m, slot);
    round_fn<2>(v, m, slot);
    round_fn<3>(v, m, slot);
    round_fn<4>(v, m, slot);
    round_fn<5>(v, m, slot);
    round_fn<6>(v, m, slot);
    // v[15] can be read directly here, because park copies the value and leaves v[15] itself
    // intact.
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
  }
  // h[0..3] hold words 0-3 of each input, h[4..7] words 4-7.
  transpose4(h);
  transpose4(h + 4);
  for (std::size_t j = 0; j < kDegree; ++j) {
    // Each input's 32 bytes come from two vectors. Input 2 takes h[2] for bytes 64 to 79 of out
    // and h[6] for bytes 80 to 95.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j * kOutLen), h[j]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j * kOutLen + 16), h[4 + j]);
  }
}

}  // namespace

void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                     std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                     std::uint8_t* out) {
  while (num_inputs >= kDegree) {
    hash4(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    // Parent nodes share one counter, so it advances only when the caller asks for one per input.
    // For seven chunks from counter 8, hash4 covers 8 to 11 and the portable code takes 12 to 14.
    if (increment_counter) counter += kDegree;
    inputs += kDegree;
    num_inputs -= kDegree;
    out += kDegree * kOutLen;
  }
  hash_many_portable(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                     flags_start, flags_end, out);
}

}  // namespace blake3::detail

#endif
