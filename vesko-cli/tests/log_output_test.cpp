// What the installed logger writes, seen through a real command: backup of a folder with one
// small file and one file over the size limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "support/run_vesko.hpp"

namespace vesko::cli {
namespace {

namespace fs = std::filesystem;

// Runs the real command in a temporary home and checks which log lines reach its stdout, in what
// format, and when warnings about the filter reach stderr. Setup creates the store and a source
// folder with a small file and an oversized one, so that a single backup gives both a DEBUG and an
// INFO line to look for. The tests then vary only the environment of that backup, and its output
// is captured, not shown on a terminal.
class LogOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "user");
    auto r = run({"init"}, {});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    fs::create_directories(tmp_ / "src");
    testing::write_file(tmp_ / "src" / "f.txt", "hello");
    // Sparse: one byte over the limit, nothing to read.
    testing::write_file(tmp_ / "src" / "big.bin", "");
    // The file must exist already, as truncate creates none; 100 * 1048576 + 1 = 104857601 bytes.
    ASSERT_EQ(truncate((tmp_ / "src" / "big.bin").c_str(), 104857601), 0);
  }

  testing::RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env,
                         std::vector<std::string> unset = {}) const {
    testing::RunOptions o;
    o.args = std::move(args);
    o.env = std::move(env);
    // emplace keeps a value the caller has already put in `env`, so a test can override either
    // folder.
    o.env.emplace("VESKO_HOME", (tmp_ / "home").string());
    o.env.emplace("HOME", (tmp_ / "user").string());
    o.unset = std::move(unset);
    o.stdin_data = "pw\npw\n";
    return testing::run(o);
  }
  testing::RunResult backup(std::map<std::string, std::string> env,
                            std::vector<std::string> unset = {}) const {
    return run({"backup", (tmp_ / "src").string()}, std::move(env), std::move(unset));
  }

  base::TempDir tmp_ = testing::make_temp_dir();
};

TEST_F(LogOutput, DefaultFilterWritesTheProgramsInfoLines) {
  auto r = backup({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The leading group lets the line start anywhere in the output, and `.` matches no newline, so
  // the path has to end on the same line.
  const std::regex skipped(
      R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vesko::cli::backup: Skipping large file \(>100\.0 MB\): /.+big\.bin\n)");
  EXPECT_TRUE(std::regex_search(r.out, skipped)) << r.out;
  EXPECT_EQ(r.out.find("dravo"), std::string::npos);
  EXPECT_EQ(r.out.find("DEBUG"), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_F(LogOutput, FilterVariableAndColour) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    bool info, debug, escapes;
    std::string err_starts;
  };
  const std::vector<Case> cases = {
      // Empty filter: ERROR only, so no INFO line.
      {{{"VESKO_LOG", ""}}, {}, false, false, false, ""},
      {{{"VESKO_LOG", "vesko=debug,vesko=verbose"}},
       {},
       true,
       true,
       false,
       "ignoring `vesko=verbose`: "},
      // Into a pipe never colour, whatever NO_COLOR holds.
      {{}, {"NO_COLOR"}, true, false, false, ""},
      {{{"NO_COLOR", ""}}, {}, true, false, false, ""},
  };
  // The cases share one store, so from the second on f.txt has been backed up before.
  for (const auto& c : cases) {
    auto r = backup(c.env, c.unset);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("Skipping large file") != std::string::npos, c.info) << r.out;
    EXPECT_EQ(r.out.find("DEBUG") != std::string::npos, c.debug) << r.out;
    if (c.debug) {
      // The path is expected without its leading slash, and matching stops at the parenthesis,
      // leaving what follows unchecked.
      EXPECT_NE(r.out.find(" DEBUG vesko::cli::backup: Backed up " +
                           fs::canonical(tmp_ / "src" / "f.txt").relative_path().string() +
                           " \u2192 5 bytes, 1 chunks ("),
                std::string::npos)
          << r.out;
    }
    EXPECT_EQ(r.out.find('\x1b') != std::string::npos, c.escapes) << r.out;
    // An empty prefix would match any stderr, so those cases skip the check.
    if (!c.err_starts.empty()) {
      EXPECT_EQ(r.err.rfind(c.err_starts, 0), 0u) << r.err;
    }
  }
}

}  // namespace
}  // namespace vesko::cli
