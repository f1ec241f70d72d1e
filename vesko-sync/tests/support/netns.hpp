// Tests that discover peers run inside a private network namespace that the test makes itself:
// loopback up with multicast, nothing on the machine's own interfaces. The outer test re-runs
// this test binary there with a filter; the inner tests run only there.
#pragma once

#include <chrono>
#include <string>

namespace vesko::sync::testing {

// True inside the namespace run.
bool inside_namespace();

// Re-runs this binary inside a new network namespace with `gtest_filter`, waits at most `limit`
// (then kills it by its pid) and reports what went wrong, or "" when every inner test passed.
// `skip` is set when the machine cannot make a namespace.
std::string run_in_namespace(const std::string& gtest_filter, std::chrono::seconds limit,
                             bool& skip);

}  // namespace vesko::sync::testing

// The outer test: runs the inner tests of `suite` (named <suite>.*) in a namespace.
#define VESKO_NAMESPACE_SUITE(outer, suite, limit_seconds)                \
  TEST(outer, RunsInsideANetworkNamespace) {                              \
    if (::vesko::sync::testing::inside_namespace()) GTEST_SKIP();         \
    bool skip = false;                                                    \
    const std::string failure = ::vesko::sync::testing::run_in_namespace( \
        #suite ".*", std::chrono::seconds(limit_seconds), skip);          \
    if (skip) GTEST_SKIP() << "cannot create a network namespace here";   \
    EXPECT_EQ(failure, "");                                               \
  }
