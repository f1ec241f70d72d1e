// Tests and benchmarks that multicast run inside a network namespace they make themselves:
// loopback up with multicast on and routed to it, none of the machine's own interfaces.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace base::testing {

// Whether this process may make a network namespace (it needs root and `unshare`).
bool can_make_netns();

// The command line that runs `argv` inside a new network namespace once its loopback is up,
// multicast on and 224.0.0.0/4 routed to it. `argv[0]` is searched in PATH there.
std::vector<std::string> in_fresh_netns(const std::vector<std::string>& argv);

// Re-runs this test binary inside a new network namespace with `--gtest_filter=<gtest_filter>`
// and `marker`=1 in its environment (so the inner run knows where it is), waits at most `limit`,
// then kills it by its pid. "" when every inner test passed, otherwise what went wrong.
std::string run_tests_in_fresh_netns(const std::string& gtest_filter, const std::string& marker,
                                     std::chrono::seconds limit);

}  // namespace base::testing
