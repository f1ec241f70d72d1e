/*
 * Runs the filtered tests in a fresh network namespace and recognises that inner run by an
 * environment variable, whose presence alone counts.
 */
#include "support/netns.hpp"

#include <cstdlib>

#include "base-testing/netns.hpp"

namespace vesko::sync::testing {
namespace {
constexpr const char* kMarker = "VESKO_TEST_NETNS";
}

bool inside_namespace() { return std::getenv(kMarker) != nullptr; }

std::string run_in_namespace(const std::string& gtest_filter, std::chrono::seconds limit,
                             bool& skip) {
  skip = !base::testing::can_make_netns();
  // Callers must look at skip first, because "" also means success.
  if (skip) return "";
  return base::testing::run_tests_in_fresh_netns(gtest_filter, kMarker, limit);
}

}  // namespace vesko::sync::testing
