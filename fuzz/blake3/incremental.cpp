// Splitting the input anywhere, in any mode, on any SIMD path, must not change the output.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../../blake3/src/backend.hpp"
#include "blake3/blake3.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // Byte 0 picks the mode and how often the rest repeats (so that short fuzz inputs still
  // reach multi-chunk subtrees); bytes 1-3 pick the first split point, the second halves the rest.
  const std::uint8_t mode = data[0] % 3;
  const std::size_t repeat = 1 + (data[0] / 3) % 64;
  std::vector<std::uint8_t> message;
  for (std::size_t r = 0; r < repeat; ++r) message.insert(message.end(), data + 4, data + size);
  const std::uint8_t* msg = message.data();
  const std::size_t len = message.size();
  const std::size_t cut1 =
      len ? (std::size_t(data[1]) << 16 | std::size_t(data[2]) << 8 | data[3]) % (len + 1) : 0;
  const std::size_t cut2 = cut1 + (len - cut1) / 2;
  static const std::uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8};

  using blake3::detail::HasherAccess;
  auto make = [&](const blake3::detail::Backend& b) {
    switch (mode) {
      case 0:
        return HasherAccess::plain(b);
      case 1:
        return HasherAccess::keyed(b, key);
      default:
        return HasherAccess::derive_key(b, "fuzz context");
    }
  };
  static const auto backends = blake3::detail::available_backends();
  blake3::Hasher ref = make(*backends.front());
  ref.update(msg, len);
  std::uint8_t want[80];
  ref.finalize_xof(want);
  for (const auto* b : backends) {
    blake3::Hasher h = make(*b);
    h.update(msg, cut1);
    h.update(msg + cut1, cut2 - cut1);
    h.update(msg + cut2, len - cut2);
    std::uint8_t got[80];
    h.finalize_xof(got);
    for (std::size_t i = 0; i < sizeof got; ++i)
      if (got[i] != want[i]) std::abort();
    const blake3::Digest d = h.finalize();
    for (std::size_t i = 0; i < d.size(); ++i)
      if (d[i] != want[i]) std::abort();
  }
  return 0;
}
