#include "vesko-core/format_size.hpp"

#include <fmt/format.h>

namespace vesko::core {

std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKb = 1024;
  constexpr std::uint64_t kMb = kKb * 1024;
  constexpr std::uint64_t kGb = kMb * 1024;
  // Scaling by a power of two is exact, so {:.1f} rounds the true quotient (ties to even).
  const auto value = static_cast<double>(bytes);
  if (bytes >= kGb) return fmt::format("{:.1f} GB", value / static_cast<double>(kGb));
  if (bytes >= kMb) return fmt::format("{:.1f} MB", value / static_cast<double>(kMb));
  if (bytes >= kKb) return fmt::format("{:.1f} KB", value / static_cast<double>(kKb));
  return fmt::format("{} bytes", bytes);
}

}  // namespace vesko::core
