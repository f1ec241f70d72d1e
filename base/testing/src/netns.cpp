/*
 * Runs a command in a new network namespace by wrapping it in unshare, and uses that to start this
 * test program again with a filter. The probe and the wrapper both rely on unshare being on PATH.
 */
#include "base-testing/netns.hpp"

#include <cstdlib>

#include "base-testing/subprocess.hpp"

namespace base::testing {

bool can_make_netns() { return std::system("unshare -n true >/dev/null 2>&1") == 0; }

std::vector<std::string> in_fresh_netns(const std::vector<std::string>& argv) {
  // sh -c takes the first word after its script as $0 and the others as $@, so argv reaches exec
  // word for word and needs no quoting.
  std::vector<std::string> out = {
      "unshare", "-n", "sh", "-c",
      "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && "
      "exec \"$0\" \"$@\""};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string run_tests_in_fresh_netns(const std::string& gtest_filter, const std::string& marker,
                                     std::chrono::seconds limit) {
  Command run;
  run.argv = in_fresh_netns({this_program(), "--gtest_filter=" + gtest_filter});
  run.add_env = {marker + "=1"};
  Subprocess inner = Subprocess::spawn(run);
  const auto ended = inner.wait_for(limit);
  if (!ended) return "the tests inside the namespace did not finish in time";
  if (ended->succeeded()) return "";
  return "the tests inside the namespace failed (status " + std::to_string(ended->raw()) + ")";
}

}  // namespace base::testing
