/*
 * Steps through text by the length the base decoder reports for each scalar, and turns raw bytes
 * and errno values into text for display.
 */
#include "cli/text.hpp"

#include "base/io_error.hpp"
#include "base/printable.hpp"

namespace vesko::cli {

std::u32string utf8_scalars(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const base::Utf8Step st = base::decode_utf8(bytes, i);
    out += st.scalar;
    i += st.length;
  }
  return out;
}

std::string shown_text(std::string_view bytes) {
  return base::printable_text(base::lossy_utf8(bytes));
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += base::decode_utf8(text, i).length;
  return n;
}

// For "aéb" and n = 2 the steps are 1 and 2 bytes, so the first 3 bytes are returned; an n beyond
// the end gives the whole text.
std::string_view scalar_prefix(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) i += base::decode_utf8(text, i).length;
  return text.substr(0, i);
}

std::string os_error_text(int err) { return base::IoError::from_errno(err).display(); }

}  // namespace vesko::cli
