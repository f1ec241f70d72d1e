/*
 * Builds the test network by running the ip program once per step, and takes it apart the same
 * way. The constructor clears leftovers, makes the bridge namespace, then gives each host a
 * namespace, a veth pair, an address and an open descriptor. A step that fails undoes what was
 * recorded so far and throws. Names are put together from a fixed prefix, the pid, a counter and a
 * role, so leftovers can be traced to their process and two LANs of one process do not collide.
 * Call unavailable() before constructing, as it is the one that checks for the program and the
 * privilege.
 */
#include "support/lan.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/run_vesko.hpp"

namespace vesko::cli::testing {
namespace {

namespace fs = std::filesystem;
constexpr const char* kNamePrefix = "vesko-lan-";
constexpr const char* kNetnsDir = "/run/netns";

std::string ip_program() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(p, X_OK) == 0) return p;
  return {};
}

// Runs `ip` with these arguments; its error text when it fails.
std::optional<std::string> ip(std::vector<std::string> args) {
  RunOptions o;
  o.program = ip_program();
  o.args = std::move(args);
  o.timeout = std::chrono::seconds(10);
  const RunResult r = run(o);
  if (r.exited() && r.exit_code == 0) return std::nullopt;
  std::string what = "ip";
  for (const auto& a : o.args) what += " " + a;
  return what + ": " + (r.timed_out ? std::string("timed out") : r.err);
}

bool has_net_admin() {
  // Root is accepted without a look at the mask. A container may still refuse it, which the probe
  // in unavailable() finds out.
  if (geteuid() == 0) return true;
  std::ifstream status("/proc/self/status");
  std::string line;
  // CapEff is a hexadecimal mask and CAP_NET_ADMIN is capability 12: a mask of 1000 shifted right
  // by 12 leaves 1, a mask of 0fff leaves 0.
  while (std::getline(status, line))
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 12) & 1;
  return false;
}

// Namespaces of earlier runs whose process is gone (a run killed before its teardown).
void remove_stale() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kNetnsDir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(kNamePrefix, 0) != 0) continue;
    const std::string rest = name.substr(std::string(kNamePrefix).size());
    // atol stops at the first character that is no digit, so "4242-0-h1" gives 4242. A rest
    // without leading digits gives 0 and is skipped below.
    const pid_t pid = static_cast<pid_t>(std::atol(rest.c_str()));
    if (pid <= 0 || pid == getpid()) continue;
    // Signal 0 only tests whether the process exists. EPERM means it lives under another user, so
    // ESRCH alone counts as gone.
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)ip({"netns", "del", name});
  }
}

}  // namespace

std::optional<std::string> Lan::unavailable() {
  // Worked out once per process and kept, since the last check really makes and deletes a
  // namespace.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (ip_program().empty()) return "the ip program (iproute2) is not installed";
    if (!has_net_admin()) return "making network namespaces needs root or CAP_NET_ADMIN";
    const std::string probe = kNamePrefix + std::to_string(getpid()) + "-probe";
    if (auto failed = ip({"netns", "add", probe}))
      return "cannot make a network namespace here: " + *failed;
    (void)ip({"netns", "del", probe});
    return std::nullopt;
  }();
  return reason;
}

std::string Lan::address(int host) { return "10.231.0." + std::to_string(host + 1); }

Lan::Lan(int hosts) {
  static std::atomic<int> made{0};
  remove_stale();
  prefix_ = kNamePrefix + std::to_string(getpid()) + "-" + std::to_string(made++) + "-";
  bridge_ = prefix_ + "br";
  // A constructor that throws gets no destructor call, so teardown() has to run here first.
  const auto must = [this](std::optional<std::string> failed) {
    if (!failed) return;
    teardown();
    throw std::runtime_error(*failed);
  };
  must(ip({"netns", "add", bridge_}));
  must(ip({"-n", bridge_, "link", "add", "br0", "type", "bridge"}));
  // mDNS goes to a link-local group; flood it instead of waiting for a querier.
  must(ip({"-n", bridge_, "link", "set", "br0", "type", "bridge", "mcast_snooping", "0"}));
  must(ip({"-n", bridge_, "link", "set", "br0", "up"}));
  for (int h = 0; h < hosts; ++h) {
    const std::string ns = prefix_ + "h" + std::to_string(h);
    const std::string port = "h" + std::to_string(h);
    must(ip({"netns", "add", ns}));
    // Recorded as soon as it exists, so that a failure in a later step of this host still removes
    // it.
    hosts_.push_back(ns);
    must(ip(
        {"-n", bridge_, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns}));
    must(ip({"-n", bridge_, "link", "set", port, "master", "br0", "up"}));
    must(ip({"-n", ns, "link", "set", "lo", "up"}));
    must(ip({"-n", ns, "link", "set", "lo", "multicast", "on"}));
    must(ip({"-n", ns, "addr", "add", address(h) + "/24", "dev", "eth0"}));
    must(ip({"-n", ns, "link", "set", "eth0", "multicast", "on", "up"}));
    // Without this route a multicast packet sent with no interface chosen finds no way out, as the
    // host has no default route.
    must(ip({"-n", ns, "route", "add", "224.0.0.0/4", "dev", "eth0"}));
    const int fd = ::open((std::string(kNetnsDir) + "/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) must("cannot open the namespace " + ns);
    fds_.push_back(fd);
  }
}

Lan::~Lan() { teardown(); }

void Lan::teardown() {
  // An open descriptor keeps a namespace alive even after its name is deleted, so these are closed
  // first.
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  // A host's end of its veth pair goes with its namespace, the bridge's end with it.
  for (const auto& ns : hosts_) (void)ip({"netns", "del", ns});
  hosts_.clear();
  if (!bridge_.empty()) (void)ip({"netns", "del", bridge_});
  bridge_.clear();
}

}  // namespace vesko::cli::testing
