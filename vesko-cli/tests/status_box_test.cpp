/*
 * Checks the text helpers behind the status box: cutting a name to a limit and building rows of
 * one width. Both are measured in Unicode scalars, not bytes, so an accented letter or a box line
 * counts as one. Long names are cut first and then passed to a row builder.
 */
#include <gtest/gtest.h>

#include "cli/box.hpp"
#include "cli/text.hpp"

namespace vesko::cli {
namespace {

// A text over the limit keeps max - 3 scalars before the dots, so abcd cut to 3 is dots alone.
TEST(TruncateText, CountsScalarsNotBytes) {
  const struct {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "..."},
      {std::string(28, 'n'), 28, std::string(28, 'n')},
      {std::string(29, 'n'), 28, std::string(25, 'n') + "..."},
      // Multi-byte scalars are kept whole and counted once each.
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", 5, "\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 5, "\u00e9\u00e9..."},
      {"\U0001F600\U0001F600\U0001F600\U0001F600", 3, "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_text(c.text, c.max), c.want) << c.text;
}

TEST(BoxRows, EveryRowIs43Columns) {
  const std::string rows[] = {
      box_top(),
      box_separator(),
      box_bottom(),
      box_blank(),
      box_text_row("  VESKO"),
      box_value_row("Network:", truncate_text(std::string(40, 'x'), BOX_FIELD_WIDTH)),
      box_value_row("Size:", "1.5 MB"),
      box_node_row(truncate_text(std::string(30, 'y'), 22) + " (this device)"),
  };
  for (const auto& r : rows) EXPECT_EQ(scalar_count(r), BOX_INNER_WIDTH + 2) << r;
  EXPECT_EQ(box_value_row("Files:", "3"), "\u2502  Files:   3                             \u2502");
  EXPECT_EQ(box_node_row("n (this device)"),
            "\u2502  \u25CF n (this device)                      \u2502");
}

}  // namespace
}  // namespace vesko::cli
