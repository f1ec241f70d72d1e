/*
 * Checks format_report against exact text for a message with no cause, one cause and several. A
 * single cause is printed without a number, while two or more are numbered from 0.
 */
#include "cli/report.hpp"

#include <gtest/gtest.h>

namespace vesko::cli {
namespace {

TEST(Report, FormatsMessageAndCauses) {
  struct Case {
    CommandError error;
    std::string expected;
  };
  // Eleven causes are the fewest that reach a two-digit number, index 10.
  std::vector<std::string> eleven;
  std::string eleven_text = "Error: m\n\nCaused by:";
  for (int i = 0; i < 11; ++i) {
    eleven.push_back("c" + std::to_string(i));
    // Numbers are aligned on the right: four spaces before 0 to 9 and three before 10, so the
    // colons line up.
    eleven_text += (i < 10 ? "\n    " : "\n   ") + std::to_string(i) + ": c" + std::to_string(i);
  }
  eleven_text += "\n";
  const std::vector<Case> cases = {
      {{"Invalid password", {}}, "Error: Invalid password\n"},
      {{"IO error: Is a directory (os error 21)", {"Is a directory (os error 21)"}},
       "Error: IO error: Is a directory (os error 21)\n\nCaused by:\n    Is a directory (os error "
       "21)\n"},
      {{"m", {"a", "b"}}, "Error: m\n\nCaused by:\n    0: a\n    1: b\n"},
      {{"m", {"a", "b", "c"}}, "Error: m\n\nCaused by:\n    0: a\n    1: b\n    2: c\n"},
      // Further lines of one cause: four spaces; of numbered causes: seven.
      {{"m", {"line1\nline2"}}, "Error: m\n\nCaused by:\n    line1\n    line2\n"},
      {{"m", {"a\nb", "c"}}, "Error: m\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
      {{"m", eleven}, eleven_text},
  };
  for (const auto& c : cases) EXPECT_EQ(format_report(c.error), c.expected);
}

}  // namespace
}  // namespace vesko::cli
