/*
 * Scans bytes, looking one ahead to catch two-byte C1 controls.
 */
#include "base/printable.hpp"

namespace base {

std::string printable_text(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // At the end 0 stands in, which fails the range test below.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (b < 0x20 || b == 0x7f) {
      out += kReplacement;
    } else if (b == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += kReplacement;
      // U+009B is c2 9b: both bytes give one replacement.
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace base
