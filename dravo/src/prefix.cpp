#include "prefix.hpp"

namespace dravo {

IVec prefix_concat(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> suffix) {
  return IVec::concat(prefix, suffix);
}

IVec rebuild_key_from_prefix(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> stored,
                             std::size_t skip) {
  if (skip >= prefix.size() + stored.size()) return IVec();
  if (skip >= prefix.size()) return IVec(stored.subspan(skip - prefix.size()));
  return IVec::concat(prefix.subspan(skip), stored);
}

}  // namespace dravo
