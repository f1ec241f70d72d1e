/*
 * Builds the whole error report as one string, ending in a newline: the message, then the causes
 * if there are some. append_indented keeps the further lines of a cause aligned under its first.
 */
#include "cli/report.hpp"

#include <fmt/format.h>

#include <string_view>

namespace vesko::cli {
namespace {

// Appends `text` with `first` before its first line and `rest` before every further line.
void append_indented(std::string& out, std::string_view text, std::string_view first,
                     std::string_view rest) {
  out.append(first);
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(rest);
  }
}

}  // namespace

std::string format_report(const CommandError& error) {
  std::string out = "Error: " + error.message;
  if (!error.causes.empty()) {
    out.append("\n\nCaused by:");
    if (error.causes.size() == 1) {
      out.push_back('\n');
      append_indented(out, error.causes.front(), "    ", "    ");
    } else {
      for (std::size_t i = 0; i < error.causes.size(); ++i) {
        out.push_back('\n');
        // The index is padded to five columns and ": " adds two, which makes the seven spaces of
        // the further lines match, up to index 99999.
        append_indented(out, error.causes[i], fmt::format("{:>5}: ", i), "       ");
      }
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace vesko::cli
