// A program a test talks to through what it prints: its standard output and error on one pipe,
// read in lines. Ended by its pid when dropped.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base-testing/subprocess.hpp"

namespace p2p::test {

class LineProcess {
 public:
  // Starts `argv[0]` (searched in PATH) in `cwd`; throws when it cannot.
  LineProcess(const std::vector<std::string>& argv, const std::string& cwd);

  bool started() const { return child_.started(); }
  // Complete lines printed so far and not yet taken.
  std::vector<std::string> take_lines();
  // The exit status (128 + signal when a signal ended it) once it ended; nothing while it runs.
  std::optional<int> poll_exit();
  const std::string& output() const { return all_; }
  void kill_now() { child_.kill_and_reap(); }

 private:
  void drain();
  base::testing::Subprocess child_;
  std::string pending_, all_;
};

}  // namespace p2p::test
