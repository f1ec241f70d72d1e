// The log filter text comes from the environment: any bytes must parse without a fault, and the
// resulting filter must answer consistently with its own verbosity bound.
#include "logging/filter.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = logging::Filter::parse(text);
  const int max = parsed.filter.max_verbosity();
  for (std::string_view target : {"vesko::cli::backup", "dravo::tree", "", "v"}) {
    for (int l = 1; l <= 5; ++l) {
      bool on = parsed.filter.enabled(target, static_cast<logging::Level>(l));
      if (on && l > max) __builtin_trap();
    }
  }
  for (const auto& line : parsed.ignored)
    if (line.rfind("ignoring `", 0) != 0) __builtin_trap();
  return 0;
}
