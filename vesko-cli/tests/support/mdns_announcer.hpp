// Peers that exist only as mDNS records, announced from inside this process on one host of a
// Lan: every query heard there is answered with one response per peer. The addresses a test
// gives them name a TCP listener of the host that never accepts (`silent_address`), so a node
// that dials them waits out its upgrade timeout, or any address the test wants announced.
// What other nodes announce on the host's link is kept for the test to look at.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/lan.hpp"

namespace vesko::cli::testing {

class MdnsAnnouncer {
 public:
  // `peers`: per peer, its addresses as multiaddrs without the /p2p/ part, where kSilent stands
  // for the listener's address; each peer gets a new id. Throws std::runtime_error when the
  // sockets cannot be made.
  MdnsAnnouncer(const Lan& lan, int host, std::vector<std::vector<std::string>> peers);
  ~MdnsAnnouncer();
  MdnsAnnouncer(const MdnsAnnouncer&) = delete;
  MdnsAnnouncer& operator=(const MdnsAnnouncer&) = delete;

  static constexpr const char* kSilent = "silent";
  // The dnsaddr values announced by others on the host's link so far.
  std::vector<std::string> heard() const;

 private:
  void run();
  void answer_query();

  std::vector<std::vector<std::string>> peers_;  // full dnsaddr values, per peer
  int udp_ = -1, tcp_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;  // guards heard_
  std::vector<std::string> heard_;
  std::thread thread_;
};

}  // namespace vesko::cli::testing
