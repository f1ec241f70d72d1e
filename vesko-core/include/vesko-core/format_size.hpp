// Byte counts for people: "{n} bytes" below 1024, else one decimal of KB, MB or GB (1024-based).
#pragma once

#include <cstdint>
#include <string>

namespace vesko::core {

std::string format_size(std::uint64_t bytes);

}  // namespace vesko::core
