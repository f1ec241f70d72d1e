#include "compact_numbers.hpp"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesko::sync::detail {

#if defined(__x86_64__)
namespace {

// What eight bytes hold when their commas stand where one mask's bits say: the numbers that end
// in them, each number's digits as placed in a four-byte slot ([hundreds, tens, units, 0], from
// the right), the least value its length allows (a smaller one had a leading zero) and how many
// bytes they take. No numbers where a length is 0 or over 3.
struct Form {
  std::uint8_t shuffle[16];
  std::uint16_t least[8];
  std::uint8_t count = 0, used = 0;
};

constexpr Form form_of(unsigned commas) {
  Form f{};
  for (auto& s : f.shuffle) s = 0x80;  // a zero byte
  unsigned start = 0, count = 0;
  for (unsigned i = 0; i < 8; ++i) {
    if ((commas >> i & 1) == 0) continue;
    const unsigned length = i - start;
    if (length < 1 || length > 3) return Form{};
    for (unsigned j = 0; j < length; ++j)
      f.shuffle[count * 4 + (3 - length) + j] = static_cast<std::uint8_t>(start + j);
    f.least[count] = length == 1 ? 0 : length == 2 ? 10 : 100;
    ++count;
    start = i + 1;
  }
  f.count = static_cast<std::uint8_t>(count);
  f.used = static_cast<std::uint8_t>(start);
  return f;
}

constexpr std::array<Form, 256> make_forms() {
  std::array<Form, 256> forms{};
  for (unsigned m = 0; m < 256; ++m) forms[m] = form_of(m);
  return forms;
}

constexpr std::array<Form, 256> kForms = make_forms();

// The values of one form's numbers in `d` (the bytes less '0'), its shuffle moved `by` bytes on;
// false where one is over 255 or has a leading zero.
__attribute__((target("ssse3"), always_inline)) inline bool values_of(__m128i d, const Form& f,
                                                                      unsigned by,
                                                                      std::uint32_t& bytes) {
  // Per slot: hundreds * 100 + tens * 10, then units * 1 + 0.
  const __m128i weights = _mm_setr_epi8(100, 10, 1, 0, 100, 10, 1, 0, 100, 10, 1, 0, 100, 10, 1, 0);
  // Moving a zeroing index (0x80 and up) on by at most eight keeps it one.
  const __m128i shuffle = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f.shuffle)),
                                       _mm_set1_epi8(static_cast<char>(by)));
  const __m128i placed = _mm_shuffle_epi8(d, shuffle);
  const __m128i values32 = _mm_madd_epi16(_mm_maddubs_epi16(placed, weights), _mm_set1_epi16(1));
  const __m128i values = _mm_packs_epi32(values32, values32);
  const __m128i least = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.least));
  const __m128i bad =
      _mm_or_si128(_mm_cmpgt_epi16(values, _mm_set1_epi16(255)), _mm_cmpgt_epi16(least, values));
  bytes = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(values, values)));
  return (_mm_movemask_epi8(bad) & 0xff) == 0;
}

// Two forms per sixteen bytes: the eight at `p`, then the eight after the first form's numbers.
__attribute__((target("ssse3"))) std::size_t read_by_table(const char*& p, const char* end,
                                                           std::uint8_t* out) {
  std::size_t n = 0;
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8('0'));
    const auto commas =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(','))));
    const auto digits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d)));
    const unsigned others = ~(digits | commas);
    const Form& first = kForms[commas & 0xff];
    std::uint32_t bytes = 0;
    if (first.count == 0 || (others & ((1u << first.used) - 1)) != 0 ||
        !values_of(d, first, 0, bytes))
      break;
    __builtin_memcpy(out + n, &bytes, sizeof bytes);
    n += first.count;
    const unsigned at = first.used;
    const Form& second = kForms[(commas >> at) & 0xff];
    if (second.count == 0 || ((others >> at) & ((1u << second.used) - 1)) != 0 ||
        !values_of(d, second, at, bytes)) {
      p += at;
      continue;
    }
    __builtin_memcpy(out + n, &bytes, sizeof bytes);
    n += second.count;
    p += at + second.used;
  }
  return n;
}

bool has_ssse3() {
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
  return yes;
}

}  // namespace

std::size_t read_compact_numbers(const char*& p, const char* end, std::uint8_t* out) {
  return has_ssse3() ? read_by_table(p, end, out) : 0;
}

#else

std::size_t read_compact_numbers(const char*&, const char*, std::uint8_t*) { return 0; }

#endif

}  // namespace vesko::sync::detail
