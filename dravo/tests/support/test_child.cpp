/*
 * Runs the current test program again, filtered to one test, and gathers what that child writes to
 * kReportFd. The read methods append raw bytes to report_, from which lines() cuts whole lines.
 * child_env and report_line are the child's half of the exchange.
 */
#include "support/test_child.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/full_io.hpp"

namespace dravo::test {

using base::testing::Redirect;

TestChild TestChild::spawn(const std::string& test_name,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  base::testing::Command run;
  // The filter alone would not run a DISABLED_ test; the second flag lifts that.
  run.argv = {base::testing::this_program(), "--gtest_filter=" + test_name,
              "--gtest_also_run_disabled_tests", "--gtest_brief=1"};
  for (const auto& [k, v] : env) run.add_env.push_back(k + "=" + v);
  run.fds = {Redirect::from_child(kReportFd), Redirect::null(STDOUT_FILENO)};
  return TestChild(base::testing::Subprocess::spawn(run));
}

bool TestChild::read_some(std::chrono::milliseconds limit) {
  return base::testing::read_some(child_.fd(kReportFd), report_, limit);
}

void TestChild::read_to_end(std::chrono::milliseconds limit) {
  base::testing::read_to_end(child_.fd(kReportFd), report_, limit);
}

std::vector<std::string> TestChild::lines() const {
  std::vector<std::string> out;
  // A tail without its newline is left out: "ab\ncd" yields just "ab" until the rest arrives.
  for (std::size_t at = 0, nl; (nl = report_.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(report_.substr(at, nl - at));
  return out;
}

int TestChild::wait(std::chrono::milliseconds limit) {
  // A child that was not started also gives -1.
  if (!child_.started()) return -1;
  if (const auto ended = child_.wait_for(limit)) return ended->raw();
  child_.kill_and_reap();
  return -1;
}

std::string child_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool report_line(const std::string& line) {
  return static_cast<bool>(base::write_all(kReportFd, line + "\n"));
}

}  // namespace dravo::test
