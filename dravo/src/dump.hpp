// Decodes and verifies a database folder ("conf", the segments and messages of "db", the blob
// files and the snapshot files) without changing anything; the text is for people.
//
// The log is read as an open's recovery reads it, with the same code: every written byte of "db"
// is shown, each message marked live (the page table of an open points at it), superseded, or past
// the end of the log. Damage is what an open refuses (named by offset), a live fragment that does
// not read back, a blob lost while its page still needs it, a damaged "conf" or snapshot file.
// Superseded messages and blob files removed with them are not damage.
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
