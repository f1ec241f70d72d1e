#include "support/netns.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace vesko::sync::testing {
namespace {
constexpr const char* kMarker = "VESKO_TEST_NETNS";
}

bool inside_namespace() { return std::getenv(kMarker) != nullptr; }

std::string run_in_namespace(const std::string& gtest_filter, std::chrono::seconds limit, bool& skip) {
  skip = std::system("unshare -n true >/dev/null 2>&1") != 0;
  if (skip) return "";
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "cannot find this test binary";
  exe[n] = 0;
  const std::string script =
      "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && "
      "exec \"$0\" --gtest_filter=\"$1\"";
  std::vector<std::string> args = {"unshare", "-n", "sh", "-c", script, exe, gtest_filter};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = {std::string(kMarker) + "=1"};
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), envp.data()) != 0) return "cannot start unshare";
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
      return "the tests inside the namespace failed (status " + std::to_string(status) + ")";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return "the tests inside the namespace did not finish in time";
}

}  // namespace vesko::sync::testing
