// A backup or restore in which some files failed prints what it prints anyway, but never claims
// success: it ends with status 1 and an error that says how many files failed.
#include <sys/stat.h>

#include <functional>

#include "backup_fixture.hpp"

namespace fs = std::filesystem;

namespace vesko::cli::testing {
namespace {

using FailedFiles = NodeHome;

TEST_F(FailedFiles, StatusAndLastLines) {
  const fs::path src = dir_ / "src";
  put(src / "one", "1");
  put(src / "two", "22");
  struct Case {
    std::string name;
    std::function<RunResult()> run;
    int status;
    std::string out_ends;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"backup, all fine", [&] { return backup(src); }, 0,
       "\n  2 files, 3 bytes total\n  2 chunks (2 new, 0 deduplicated)\n\n\u2713 Backup complete\n",
       "Password: "},
      {"restore, all fine", [&] { return restore(dir_ / "out-fine"); }, 0,
       "\n\u2713 Restored 2 files (3 bytes)\n", "Password: "},
      {"backup, one unreadable",
       [&] {
         ::chmod((src / "two").c_str(), 0);
         return vesko_unprivileged({"backup", src.string()});
       },
       1, "\n  1 files, 1 bytes total\n  1 chunks (0 new, 1 deduplicated)\n",
       "Password: Error: 1 files could not be backed up\n"},
      {"restore, chunks gone",
       [&] {
         for (const auto& c : chunk_files()) fs::remove(c);
         return restore(dir_ / "out-gone");
       },
       1, "\n\u2713 Restored 0 files (0 bytes)\n\u2717 Failed: 2 files\n",
       "Password: Error: 2 files could not be restored\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = c.run();
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with(c.out_ends)) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace vesko::cli::testing
