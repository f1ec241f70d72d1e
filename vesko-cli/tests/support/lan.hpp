// A small LAN made of network namespaces: one namespace holds a bridge, each host is a namespace
// of its own joined to the bridge by a veth pair, with loopback up, multicast on and an address
// of 10.231.0.0/24 that exists only inside these namespaces. Nothing is attached to the machine's
// own interfaces. Names carry this process's pid; namespaces left by an earlier run that was
// killed (its pid gone) are removed when a new LAN is made. Everything is removed when the LAN is
// dropped; the processes started in it must end first (their owners kill them by pid).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vesko::cli::testing {

class Lan {
 public:
  // Why no LAN can be made on this machine (not root, no CAP_NET_ADMIN, no `ip`), or nothing.
  static std::optional<std::string> unavailable();

  // Throws std::runtime_error naming the step that failed; what was made is removed again.
  explicit Lan(int hosts);
  ~Lan();
  Lan(const Lan&) = delete;
  Lan& operator=(const Lan&) = delete;

  int hosts() const { return static_cast<int>(hosts_.size()); }
  // An open descriptor of the host's network namespace, for setns.
  int netns_fd(int host) const { return fds_.at(static_cast<std::size_t>(host)); }
  // The host's address on the LAN.
  static std::string address(int host);
  const std::string& name(int host) const { return hosts_.at(static_cast<std::size_t>(host)); }

 private:
  void teardown();

  std::string prefix_;
  std::string bridge_;
  std::vector<std::string> hosts_;
  std::vector<int> fds_;
};

}  // namespace vesko::cli::testing
