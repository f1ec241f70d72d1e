// What a `vesko sync` printed, cut into its per-peer blocks. Log lines are set apart; the one
// the sync client writes after a successful handshake names the peer of its block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesko::cli::testing {

struct SyncBlock {
  std::string shown_as;            // the name in "Syncing from {}..."
  std::string peer;                // the name from "Handshake successful with {} (...)", or empty
  std::vector<std::string> lines;  // the command's own lines after the header
  bool finished = false;           // a later block or the closing lines follow
  bool succeeded() const { return !lines.empty() && lines[0].rfind("  Files synced: ", 0) == 0; }
  std::string failure() const;  // the text after "  Sync failed: ", or empty
  std::uint64_t files() const;  // from a successful block, else 0
  std::uint64_t chunks() const;
};

struct SyncOutput {
  std::vector<std::string> head;  // the command's lines before the first block
  std::vector<SyncBlock> blocks;
  bool complete = false;  // "Sync complete!" was printed
  std::optional<std::uint64_t> total_files, total_chunks;
};

SyncOutput parse_sync_output(const std::string& out);

}  // namespace vesko::cli::testing
