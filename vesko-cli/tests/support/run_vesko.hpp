// Black-box runs of the built `vesko` (or any program): arguments, environment and standard
// input in; standard output, standard error and how the process ended out. Every run is bounded
// by a timeout after which the child is killed by its pid and reaped.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base-testing/scratch_folder.hpp"
#include "base/temp_dir.hpp"

namespace vesko::cli::testing {

struct RunOptions {
  std::vector<std::string> args;           // after the program name
  std::map<std::string, std::string> env;  // set or replaced
  std::vector<std::string> unset;          // removed
  std::optional<std::string> stdin_data;   // none: standard input is /dev/null
  bool close_stdin = false;                // start with descriptor 0 closed
  bool close_stdout = false;               // start with descriptor 1 closed
  std::optional<std::size_t>
      stdout_limit;  // read this many bytes, then close the pipe (0: closed from the start)
  std::filesystem::path cwd;  // empty: inherited
  std::chrono::milliseconds timeout{30000};
  // When set: the child is killed with SIGKILL `kill_delay` after its standard error first shows
  // this text (the result then reads as timed out).
  std::optional<std::string> kill_when_err_has;
  std::chrono::milliseconds kill_delay{0};
  // When set: `send_signal` is sent to the child once, as soon as its standard output or error
  // shows this text; the run then goes on until the child ends (or the timeout).
  std::optional<std::string> signal_when_output_has;
  int send_signal = 0;
  // When set: the child's limit of open descriptors (soft and hard).
  std::optional<unsigned> open_files_limit;
  std::string program;      // empty: the built vesko
  std::string argv0;        // empty: the program path
  bool empty_argv = false;  // run with argc == 0 (args ignored)
};

struct RunResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  bool timed_out = false;
  bool exited() const { return signal == 0 && !timed_out && exit_code >= 0; }
};

// The child's environment starts from this process's, without VESKO_* and NO_COLOR, with
// NO_COLOR=1 (override through `env`, remove through `unset`).
RunResult run(const RunOptions& options);

// That environment as "KEY=value" texts: this process's, less VESKO_* and NO_COLOR, with
// NO_COLOR=1, then `set` applied and `unset` removed.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& set,
                                           const std::vector<std::string>& unset = {});

// Closes `fd` when open and marks it closed (-1).
void close_fd(int& fd);

// One exchange with a program on a terminal: wait until the terminal shows `wait_for` (after what
// the previous step saw), optionally until echo is off, then type `send`.
struct TerminalStep {
  std::string wait_for;
  std::string send;
  bool wait_echo_off = false;
};

// Whether this machine can hand out a pseudo-terminal (some containers cannot).
bool have_pty();

// Runs in a new session whose controlling terminal, and standard input, is a pseudo-terminal
// (standard output and error stay pipes). `screen` receives everything the terminal showed.
RunResult run_on_terminal(const RunOptions& options, const std::vector<TerminalStep>& steps,
                          std::string& screen);

RunResult run_vesko(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                    std::optional<std::string> stdin_data = std::nullopt);

std::string vesko_binary();

// This library's scratch folders, named so that a leftover one tells whose it was.
inline base::TempDir make_temp_dir(std::string_view prefix = "vesko-test-") {
  return base::testing::make_temp_dir(prefix);
}

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view content);

}  // namespace vesko::cli::testing
