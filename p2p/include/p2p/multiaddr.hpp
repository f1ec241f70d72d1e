// Multiaddr text form for the protocols this stack dials and announces:
// /ip4/<a.b.c.d>, /ip6/<addr>, /tcp/<port>, /udp/<port>, /p2p/<peer id> (also read as /ipfs/).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/identity.hpp"

namespace p2p {

enum class Proto { ip4, ip6, tcp, udp, p2p };

struct MultiaddrPart {
  Proto proto;
  std::string value;  // canonical text: dotted quad, inet_ntop form, decimal port, base58 id
  friend bool operator==(const MultiaddrPart&, const MultiaddrPart&) = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  static Result<Multiaddr> parse(std::string_view text);
  static Multiaddr from_ip_port(const std::string& ip, bool v6, std::uint16_t port);

  std::string to_string() const;
  const std::vector<MultiaddrPart>& parts() const { return parts_; }
  bool empty() const { return parts_.empty(); }

  // The address and port when this is /ip4|ip6/<ip>/tcp/<port> with at most a /p2p/ suffix.
  struct TcpTarget {
    std::string ip;
    bool v6;
    std::uint16_t port;
  };
  std::optional<TcpTarget> tcp_target() const;
  // The /p2p/ component's id, when the address carries one.
  std::optional<PeerId> peer_id() const;
  Multiaddr with_peer_id(const PeerId& id) const;
  Multiaddr without_peer_id() const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;
  friend bool operator<(const Multiaddr& a, const Multiaddr& b) {
    return a.to_string() < b.to_string();
  }

 private:
  std::vector<MultiaddrPart> parts_;
};

}  // namespace p2p
