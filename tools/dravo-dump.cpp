// dravo-dump: decodes and verifies a database folder and prints what it finds.
//
// Usage: dravo-dump [--verbose] [--segment-size N] <database folder>
// Exit status: 0 when everything verified, 1 when damage was found, 2 when the folder could not be
// read or the arguments are wrong. It only reads; it never repairs.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dump.hpp"

int main(int argc, char** argv) {
  dravo::DumpOptions options;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string folder;
  bool usage = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--verbose" || args[i] == "-v") {
      options.verbose = true;
    } else if (args[i] == "--segment-size" && i + 1 < args.size()) {
      options.segment_size = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else if (folder.empty() && !args[i].starts_with("-")) {
      folder = args[i];
    } else {
      usage = true;
    }
  }
  if (usage || folder.empty()) {
    std::fprintf(stderr, "usage: dravo-dump [--verbose] [--segment-size N] <database folder>\n");
    return 2;
  }
  dravo::DumpReport report = dravo::dump_database(folder, options);
  std::fwrite(report.text.data(), 1, report.text.size(),
              report.status == dravo::DumpReport::Status::Unreadable ? stderr : stdout);
  switch (report.status) {
    case dravo::DumpReport::Status::Verified:
      return 0;
    case dravo::DumpReport::Status::Damaged:
      return 1;
    case dravo::DumpReport::Status::Unreadable:
      return 2;
  }
  return 2;
}
