// What `vesko sync` and `vesko nodes` cost on a node with nobody else around: the discovery wait
// of 3 s plus everything else (start, password, store, network task, shutdown). Each run is in a
// network namespace of its own, so nothing is announced on the machine's interfaces.
//
//   bench_sync_alone [--runs N] [--vesko PATH]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/temp_dir.hpp"

extern char** environ;
namespace fs = std::filesystem;

namespace {

// Runs `script` under sh inside a new network namespace with `home` as VESKO_HOME; seconds taken
// by the vesko command alone (the shell times it), or a negative value on failure.
double run_in_namespace(const std::string& script, const fs::path& home) {
  const std::string full =
      "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && "
      "s=$(date +%s%N) && " + script + " >/dev/null 2>&1; e=$(date +%s%N); echo $(( (e - s) / 1000 ))";
  std::vector<std::string> args = {"unshare", "-n", "sh", "-c", full};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"VESKO_HOME=" + home.string(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "unshare", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return -1;
  }
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) return -1;
  return std::strtod(text.c_str(), nullptr) / 1e6;
}

void report(const char* what, std::vector<double> t) {
  std::sort(t.begin(), t.end());
  std::printf("%-28s min %.3f s  median %.3f s  max %.3f s  (beyond the 3 s wait: median %.3f s)\n", what,
              t.front(), t[t.size() / 2], t.back(), t[t.size() / 2] - 3.0);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  fs::path vesko = fs::canonical("/proc/self/exe").parent_path().parent_path() / "vesko-cli" / "vesko";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--vesko") vesko = argv[i + 1];
  }
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) {
    std::printf("cannot create a network namespace here (needs root)\n");
    return 1;
  }
  const auto scratch = base::TempDir::make("bench-sync-alone-");
  if (!scratch) return 1;
  const fs::path home = scratch->path();
  const std::string v = "'" + vesko.string() + "'";
  if (run_in_namespace("printf 'pw\\npw\\n' | " + v + " init", home) < 0) {
    std::printf("vesko init failed\n");
    return 1;
  }
  std::vector<double> sync, nodes, status;
  for (int i = 0; i < runs; ++i) {
    sync.push_back(run_in_namespace("printf 'pw\\n' | " + v + " sync", home));
    nodes.push_back(run_in_namespace("printf 'pw\\n' | " + v + " nodes", home));
    status.push_back(run_in_namespace(v + " status", home));
  }
  for (const auto* t : {&sync, &nodes, &status})
    if (std::any_of(t->begin(), t->end(), [](double x) { return x < 0; })) {
      std::printf("a run failed\n");
      return 1;
    }
  std::printf("%d runs, one namespace each, no other node\n", runs);
  report("vesko sync", sync);
  report("vesko nodes", nodes);
  std::vector<double> s = status;
  std::sort(s.begin(), s.end());
  std::printf("%-28s median %.3f s (start, store open and close; no password)\n", "vesko status", s[s.size() / 2]);
  return 0;
}
