/*
 * Decides whether an IPv4 address belongs to the subnets of the interface a packet arrived on, and
 * whether a peer there could be dialled at it. Both work in host byte order, and a link without
 * subnets matches nothing.
 */
#include "p2p/lan_address.hpp"

#include <arpa/inet.h>

namespace p2p {
namespace {

constexpr bool is_loopback(std::uint32_t ip) { return (ip >> 24) == 127; }
constexpr bool is_multicast_or_reserved(std::uint32_t ip) { return (ip >> 28) >= 0xE; }

}  // namespace

bool on_link(std::uint32_t ip, const ArrivalLink& link) {
  for (const auto& net : link.nets) {
    if ((ip & net.netmask) == (net.address & net.netmask)) return true;
  }
  return false;
}

bool lan_dialable(const Multiaddr& address, const ArrivalLink& link) {
  const auto target = address.tcp_target();
  if (!target || target->v6 || target->port == 0) return false;
  in_addr raw{};
  if (inet_pton(AF_INET, target->ip.c_str(), &raw) != 1) return false;
  const std::uint32_t ip = ntohl(raw.s_addr);
  // 224/4 multicast, 240/4 reserved and 255.255.255.255 broadcast; 0/8 "this network".
  if (ip == 0 || (ip >> 24) == 0 || is_multicast_or_reserved(ip)) return false;
  // Loopback addresses count on the loopback link alone, and that link accepts no others.
  if (is_loopback(ip) != link.loopback) return false;
  for (const auto& net : link.nets) {
    if ((ip & net.netmask) != (net.address & net.netmask)) continue;
    const std::uint32_t host = ip & ~net.netmask;
    // /31 and /32 have no network or broadcast address of their own.
    const bool has_edges = ~net.netmask > 1;
    // With a /24, ~netmask is 255, so host 0 and host 255 are refused.
    if (has_edges && (host == 0 || host == ~net.netmask)) return false;
    return true;
  }
  return false;
}

}  // namespace p2p
