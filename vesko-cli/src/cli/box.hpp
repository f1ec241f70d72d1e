// The framed boxes of `status` and `nodes`: every row 43 columns, 41 characters between the bars.
// Widths count Unicode scalars, which is what a terminal shows for these characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesko::cli {

inline constexpr std::size_t BOX_INNER_WIDTH = 41;
inline constexpr std::size_t BOX_FIELD_WIDTH = 28;
inline constexpr std::size_t BOX_NODE_WIDTH = 36;

// At most `max` scalars: a longer text keeps its first max - 3 and gains "...". `max` >= 3.
std::string truncate_text(std::string_view text, std::size_t max);

// `text` padded with spaces on the right to `width` scalars (never cut).
std::string pad_right(std::string_view text, std::size_t width);

// Rows without their line break.
std::string box_top();
std::string box_separator();
std::string box_bottom();
std::string box_blank();
// "│" + text padded to the inner width + "│".
std::string box_text_row(std::string_view text);
// "│  " + label padded to 9 + value padded to BOX_FIELD_WIDTH + "  │".
std::string box_value_row(std::string_view label, std::string_view value);
// "│  ● " + label padded to BOX_NODE_WIDTH + " │".
std::string box_node_row(std::string_view label);
// The same with another one-column mark in place of "●".
std::string box_marked_row(std::string_view mark, std::string_view label);

}  // namespace vesko::cli
