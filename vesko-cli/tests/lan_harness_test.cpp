// The LAN of the sync tests leaves nothing behind: its own namespaces go with it, and those of an
// earlier run that was killed go when the next LAN is made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base-testing/subprocess.hpp"
#include "support/lan.hpp"
#include "support/run_vesko.hpp"

namespace vesko::cli::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> namespaces_of(const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/run/netns", ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename());
  return out;
}

TEST(LanHarness, RemovesItsNamespacesAndThoseOfAKilledRun) {
  if (auto why = Lan::unavailable()) GTEST_SKIP() << *why;
  // A pid that is surely gone: a child that has ended and been reaped.
  auto child = base::testing::Subprocess::fork([] { return 0; });
  const pid_t gone = child.pid();
  ASSERT_TRUE(child.wait_or_kill(std::chrono::seconds(60)).succeeded());
  const std::string stale = "vesko-lan-" + std::to_string(gone) + "-0-br";
  RunOptions add;
  add.program = fs::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";
  add.args = {"netns", "add", stale};
  ASSERT_EQ(run(add).exit_code, 0);

  const std::string ours = "vesko-lan-" + std::to_string(getpid()) + "-";
  {
    Lan lan(2);
    EXPECT_EQ(namespaces_of(stale), std::vector<std::string>{});
    EXPECT_EQ(namespaces_of(ours).size(), 3u) << "a bridge and two hosts";
  }
  EXPECT_EQ(namespaces_of(ours), std::vector<std::string>{});
}

}  // namespace
}  // namespace vesko::cli::testing
