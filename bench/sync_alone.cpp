// What `vesko sync` and `vesko nodes` cost on a node with nobody else around: the discovery wait
// of 3 s plus everything else (start, password, store, network task, shutdown). Each run is in a
// network namespace of its own, so nothing is announced on the machine's interfaces.
//
//   bench_sync_alone [--runs N] [--vesko PATH]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base-testing/netns.hpp"
#include "base-testing/subprocess.hpp"
#include "base/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Far beyond one command's few seconds: only a hung run reaches it.
constexpr auto kRunLimit = std::chrono::seconds(120);

// Runs `script` under sh inside a new network namespace with `home` as VESKO_HOME; seconds taken
// by the vesko command alone (the shell times it), or a negative value on failure.
double run_in_namespace(const std::string& script, const fs::path& home) {
  const std::string timed = "s=$(date +%s%N) && " + script +
                            " >/dev/null 2>&1; e=$(date +%s%N); echo $(( (e - s) / 1000 ))";
  base::testing::Command run;
  run.argv = base::testing::in_fresh_netns({"sh", "-c", timed});
  run.env = {"VESKO_HOME=" + home.string(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  run.fds = {base::testing::Redirect::from_child(1)};
  auto child = base::testing::Subprocess::spawn(run);
  std::string text;
  base::testing::read_to_end(child.fd(1), text, kRunLimit);
  const auto ended = child.wait_or_kill(std::chrono::seconds(10));
  if (!ended.succeeded() || text.empty()) return -1;
  return std::strtod(text.c_str(), nullptr) / 1e6;
}

void report(const char* what, std::vector<double> t) {
  std::sort(t.begin(), t.end());
  std::printf("%-28s min %.3f s  median %.3f s  max %.3f s  (beyond the 3 s wait: median %.3f s)\n",
              what, t.front(), t[t.size() / 2], t.back(), t[t.size() / 2] - 3.0);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  fs::path vesko =
      fs::canonical("/proc/self/exe").parent_path().parent_path() / "vesko-cli" / "vesko";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--vesko") vesko = argv[i + 1];
  }
  if (!base::testing::can_make_netns()) {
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
  std::printf("%-28s median %.3f s (start, store open and close; no password)\n", "vesko status",
              s[s.size() / 2]);
  return 0;
}
