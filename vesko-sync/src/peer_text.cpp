/*
 * Replaces control characters in UTF-8 text with U+FFFD and copies other bytes unchanged.
 */
#include "vesko-sync/peer_text.hpp"

namespace vesko::sync {

std::string printable_peer_text(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) {
      out += kReplacement;
    } else if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 controls take two bytes: 0xc2 0x85 becomes one replacement, while 0xc2 0xa9 is kept.
      out += kReplacement;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace vesko::sync
