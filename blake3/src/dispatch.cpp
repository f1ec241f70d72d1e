#include "backend.hpp"

namespace blake3::detail {
namespace {

constexpr Backend kPortable{"portable", 1, &hash_many_portable};
#ifdef BLAKE3_X86
constexpr Backend kSse41{"sse41", 4, &hash_many_sse41};
constexpr Backend kAvx2{"avx2", 8, &hash_many_avx2};
constexpr Backend kAvx512{"avx512", 16, &hash_many_avx512};
#endif

}  // namespace

std::vector<const Backend*> available_backends() {
  std::vector<const Backend*> out{&kPortable};
#ifdef BLAKE3_X86
  // Each wider path hands its remainder to the next narrower one, so it needs those too.
  __builtin_cpu_init();
  const bool sse41 = __builtin_cpu_supports("sse4.1");
  const bool avx2 = sse41 && __builtin_cpu_supports("avx2");
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f");
  if (sse41) out.push_back(&kSse41);
  if (avx2) out.push_back(&kAvx2);
  if (avx512) out.push_back(&kAvx512);
#endif
  return out;
}

const Backend& best_backend() {
  static const Backend* const best = available_backends().back();
  return *best;
}

}  // namespace blake3::detail
