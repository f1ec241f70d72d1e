// Varints and serialized byte strings from arbitrary input: never a crash or an over-read, and
// whatever decodes re-encodes to a value of the same size class.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "serialization.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  std::span<const std::uint8_t> cursor = in;
  while (!cursor.empty()) {
    std::size_t before = cursor.size();
    auto v = dravo::varint_decode(cursor);
    if (!v) {
      if (cursor.size() != before) std::abort();
      break;
    }
    std::size_t used = before - cursor.size();
    if (dravo::varint_size(*v) > used) std::abort();  // the shortest form is never longer
    std::vector<std::uint8_t> out(dravo::varint_size(*v));
    std::span<std::uint8_t> rest(out);
    dravo::varint_encode(*v, rest);
    std::span<const std::uint8_t> back(out);
    if (*dravo::varint_decode(back) != *v) std::abort();
  }

  dravo::ByteReader list(in);
  auto items = dravo::ivec_deserialize_list(list, size);
  if (items) {
    for (const auto& item : *items) {
      if (item.size() > size) std::abort();
    }
  }
  dravo::ByteReader pairs(in);
  for (std::size_t i = 0; i <= size; ++i) {
    auto p = dravo::name_pid_deserialize(pairs);
    if (!p || !*p) break;
  }
  return 0;
}
