/*
 * Cuts captured sync output into per-peer blocks in one forward pass over its lines. A header line
 * opens a block and later lines join the newest one, until the completion line, after which only
 * the two totals are read. The block accessors then find counts and failure text in those stored
 * lines by position or prefix.
 */
#include "support/sync_output.hpp"

#include <regex>
#include <sstream>

namespace vesko::cli::testing {
namespace {

// Gives 0 when the line does not start with the label; std::stoull throws if no number follows it.
std::uint64_t number_after(const std::string& line, const std::string& label) {
  return line.rfind(label, 0) == 0 ? std::stoull(line.substr(label.size())) : 0;
}

}  // namespace

std::string SyncBlock::failure() const {
  const std::string label = "  Sync failed: ";
  for (const auto& l : lines)
    if (l.rfind(label, 0) == 0) return l.substr(label.size());
  return {};
}

std::uint64_t SyncBlock::files() const {
  return succeeded() ? number_after(lines[0], "  Files synced: ") : 0;
}

std::uint64_t SyncBlock::chunks() const {
  return succeeded() && lines.size() > 1 ? number_after(lines[1], "  Chunks received: ") : 0;
}

SyncOutput parse_sync_output(const std::string& out) {
  static const std::regex log_line("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d+Z .*");
  static const std::regex handshake(
      ".*vesko_sync::sync: Handshake successful with (.*) \\([^()]*\\)$");
  SyncOutput r;
  // Only whole lines: the output may still be growing.
  std::istringstream in(out.substr(0, out.rfind('\n') + 1));
  std::string line;
  bool closing = false;
  while (std::getline(in, line)) {
    if (std::regex_match(line, log_line)) {
      std::smatch m;
      // A handshake logged before the first header or after the completion line names no block.
      if (!closing && !r.blocks.empty() && std::regex_match(line, m, handshake))
        r.blocks.back().peer = m[1];
      continue;
    }
    const std::string header = "Syncing from ";
    // The name needs at least one character: "Syncing from ..." has 16, exactly 13 + 3, and is no
    // header.
    if (line.rfind(header, 0) == 0 && line.size() > header.size() + 3 && line.ends_with("...")) {
      if (!r.blocks.empty()) r.blocks.back().finished = true;
      r.blocks.push_back(
          {line.substr(header.size(), line.size() - header.size() - 3), {}, {}, false});
    } else if (line == "Sync complete!") {
      if (!r.blocks.empty()) r.blocks.back().finished = true;
      r.complete = closing = true;
    } else if (closing) {
      if (line.rfind("  Total files synced: ", 0) == 0)
        r.total_files = number_after(line, "  Total files synced: ");
      if (line.rfind("  Total chunks received: ", 0) == 0)
        r.total_chunks = number_after(line, "  Total chunks received: ");
    } else if (!r.blocks.empty()) {
      // Blank lines are dropped, so they cannot shift the lines[0] and lines[1] that files() and
      // chunks() read.
      if (!line.empty()) r.blocks.back().lines.push_back(line);
    } else {
      r.head.push_back(line);
    }
  }
  return r;
}

}  // namespace vesko::cli::testing
