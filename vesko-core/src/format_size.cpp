#include "vesko-core/format_size.hpp"

#include <fmt/format.h>

namespace vesko::core {

std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t KB = 1024;
  constexpr std::uint64_t MB = KB * 1024;
  constexpr std::uint64_t GB = MB * 1024;
  // Scaling by a power of two is exact, so {:.1f} rounds the true quotient (ties to even).
  const auto value = static_cast<double>(bytes);
  if (bytes >= GB) return fmt::format("{:.1f} GB", value / static_cast<double>(GB));
  if (bytes >= MB) return fmt::format("{:.1f} MB", value / static_cast<double>(MB));
  if (bytes >= KB) return fmt::format("{:.1f} KB", value / static_cast<double>(KB));
  return fmt::format("{} bytes", bytes);
}

}  // namespace vesko::core
