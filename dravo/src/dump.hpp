// Decodes and verifies a database folder ("conf", the segments and messages of "db", the blob
// files and the snapshot files) without changing anything; the text is for people.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace dravo {

struct DumpOptions {
  bool verbose = false;            // whole nodes instead of a summary line
  std::uint64_t segment_size = 0;  // 0: the one "conf" records, else the default
};

struct DumpReport {
  enum class Status { Verified, Damaged, Unreadable };
  Status status;
  std::string text;
};

DumpReport dump_database(const std::filesystem::path& folder, const DumpOptions& options = {});

}  // namespace dravo
