// A program run in the background, optionally inside a network namespace, with its standard
// input, output and error on pipes. Its output is collected as it comes, so a test can wait for
// a line while the program runs, write to it, signal it and wait for its end, each wait bounded.
// Dropping it kills the program by its pid (SIGKILL) if it still runs and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base-testing/subprocess.hpp"

namespace vesko::cli::testing {

struct ProcessSpec {
  std::string program;  // a path (not searched in PATH)
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // over the environment of child_environment
  std::filesystem::path cwd;               // empty: inherited
  int netns_fd = -1;                       // an open network namespace to enter first, or -1
};

class NsProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit NsProcess(const ProcessSpec& launch);
  ~NsProcess();
  NsProcess(const NsProcess&) = delete;
  NsProcess& operator=(const NsProcess&) = delete;

  pid_t pid() const { return child_.pid(); }
  void write_stdin(std::string_view text);
  void close_stdin();

  // What it printed so far.
  std::string out() const;
  std::string err() const;
  // Whether standard output (or error) shows `text` at or after byte `from`, waiting up to
  // `within` for it.
  bool wait_out(std::string_view text, std::chrono::milliseconds within,
                std::size_t from = 0) const;
  bool wait_err(std::string_view text, std::chrono::milliseconds within) const;

  // The exit status (128 + signal when a signal ended it) once it ended within `within`.
  std::optional<int> wait_exit(std::chrono::milliseconds within);
  bool running();
  void signal(int sig);
  // Its peak resident memory in KiB, once wait_exit saw it end.
  std::optional<long> peak_rss_kb() const { return peak_rss_kb_; }

 private:
  void read_loop();

  base::testing::Subprocess child_;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
  std::optional<long> peak_rss_kb_;
  mutable std::mutex mutex_;  // guards out_text_, err_text_, closed_ and drained_
  mutable std::condition_variable grew_;
  std::string out_text_, err_text_;
  bool closed_ = false;   // the owner is going away
  bool drained_ = false;  // both pipes reached their end
  std::thread reader_;
};

}  // namespace vesko::cli::testing
