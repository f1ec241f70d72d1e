/*
 * Builds the rows of a framed text box as strings, without printing them. The border rows come
 * from frame(), the content rows from pad_right(), and both aim at BOX_INNER_WIDTH between the
 * bars.
 */
#include "cli/box.hpp"

#include "cli/text.hpp"

namespace vesko::cli {
namespace {

std::string frame(std::string_view left, std::string_view right) {
  std::string row(left);
  for (std::size_t i = 0; i < BOX_INNER_WIDTH; ++i) row += "\u2500";
  row += right;
  return row;
}

}  // namespace

std::string truncate_text(std::string_view text, std::size_t max) {
  if (scalar_count(text) <= max) return std::string(text);
  // With max 10, a text of 12 scalars keeps 7 and gains three dots. A max below 3 would wrap
  // around in this unsigned subtraction.
  std::string out(scalar_prefix(text, max - 3));
  out += "...";
  return out;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = scalar_count(text); n < width; ++n) out += ' ';
  return out;
}

std::string box_top() { return frame("\u250C", "\u2510"); }
std::string box_separator() { return frame("\u251C", "\u2524"); }
std::string box_bottom() { return frame("\u2514", "\u2518"); }
std::string box_blank() { return box_text_row(""); }

std::string box_text_row(std::string_view text) {
  return "\u2502" + pad_right(text, BOX_INNER_WIDTH) + "\u2502";
}

std::string box_value_row(std::string_view label, std::string_view value) {
  // The inner width is 2 + 9 + 28 + 2 = 41. pad_right() never cuts, so a longer label or value
  // pushes the right bar out of line; shorten it first.
  return "\u2502  " + pad_right(label, 9) + pad_right(value, BOX_FIELD_WIDTH) + "  \u2502";
}

std::string box_node_row(std::string_view label) { return box_marked_row("\u25CF", label); }

std::string box_marked_row(std::string_view mark, std::string_view label) {
  // Here 2 + 1 + 1 + 36 + 1 = 41, which holds only for a mark one column wide.
  return "\u2502  " + std::string(mark) + " " + pad_right(label, BOX_NODE_WIDTH) + " \u2502";
}

}  // namespace vesko::cli
