// libp2p mDNS discovery over IPv4: queries for the service name, answers with our peer id and
// listen addresses, and reports peers learnt and lapsed.
//
// Threading: one executor (the swarm's strand), like the swarm.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/identity.hpp"
#include "p2p/multiaddr.hpp"

namespace p2p {

struct MdnsConfig {
  std::chrono::milliseconds ttl{360'000};             // of the records we announce
  std::chrono::milliseconds query_interval{300'000};  // steady spacing of our queries
  std::string service = "_p2p._udp.local";
  std::uint16_t port = 5353;
  std::chrono::milliseconds interface_poll{5'000};  // rescan spacing without netlink
};

using PeerAddrs = std::vector<std::pair<PeerId, Multiaddr>>;

class MdnsCore;

class Mdns {
 public:
  struct Handlers {
    std::function<void(PeerAddrs)> discovered;
    std::function<void(PeerAddrs)> expired;
    std::function<std::vector<Multiaddr>()> listen_addresses;  // what to announce
  };
  // Opens the multicast socket and the interface watch. Fails with "mDNS should initialize: ..."
  static Result<std::unique_ptr<Mdns>> create(asio::any_io_executor ex, PeerId local,
                                              MdnsConfig config, Handlers handlers);
  ~Mdns();
  Mdns(const Mdns&) = delete;
  Mdns& operator=(const Mdns&) = delete;

 private:
  explicit Mdns(std::shared_ptr<MdnsCore> core) : core_(std::move(core)) {}
  std::shared_ptr<MdnsCore> core_;
};

}  // namespace p2p
