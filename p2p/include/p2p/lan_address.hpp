// Which announced addresses a LAN peer can really have. A discovery record is only what some
// device on the link claims; dialling whatever it names would let that device point this node at
// any host, a multicast group or itself. An address is taken only when it is an IPv4 unicast
// address with a TCP port inside a subnet of the interface the record came in on, and a loopback
// address only from the loopback interface.
#pragma once

#include <cstdint>
#include <vector>

#include "p2p/multiaddr.hpp"

namespace p2p {

// One IPv4 address of an interface, both in host byte order.
struct InterfaceNet {
  std::uint32_t address = 0;
  std::uint32_t netmask = 0;
};

// The interface a discovery record arrived on.
struct ArrivalLink {
  bool loopback = false;
  std::vector<InterfaceNet> nets;
};

// True when `address` (/ip4/<a>/tcp/<port>, optionally /p2p/<id>) may be dialled as a peer heard
// on `link`: not unspecified, multicast, limited or subnet broadcast, the subnet's own network
// address, or port 0; inside one of the link's subnets; loopback addresses only on loopback.
bool lan_dialable(const Multiaddr& address, const ArrivalLink& link);

// Whether `ip` (host byte order) belongs to one of the subnets of `link`.
bool on_link(std::uint32_t ip, const ArrivalLink& link);

}  // namespace p2p
