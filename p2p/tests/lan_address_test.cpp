/*
 * Checks lan_dialable against a table that pairs a multiaddr with the link it was heard on: an
 * interface with two subnets, loopback, a /31 and a link with no addresses. Each row is asked
 * twice, bare and with a fresh peer id attached, and both answers must match the table.
 */
#include "p2p/lan_address.hpp"

#include <gtest/gtest.h>

namespace p2p {
namespace {

// Puts the first octet in the top byte, so ip(192, 168, 1, 20) is 0xc0a80114 and lines up with
// masks such as 0xffffff00.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(LanDialable, OnlyUnicastAddressesOfTheArrivalSubnet) {
  const ArrivalLink lan{false,
                        {{ip(192, 168, 1, 20), 0xffffff00u}, {ip(10, 5, 0, 1), 0xffff0000u}}};
  const ArrivalLink loopback{true, {{ip(127, 0, 0, 1), 0xff000000u}}};
  const ArrivalLink point_to_point{false, {{ip(172, 16, 0, 1), 0xfffffffeu}}};
  struct Case {
    const char* address;
    // A reference, so the links must outlive the table; the temporary ArrivalLink{} in the last
    // row lives as long as the array it initialises.
    const ArrivalLink& link;
    bool dialable;
  };
  const Case cases[] = {
      {"/ip4/192.168.1.7/tcp/4001", lan, true},
      {"/ip4/10.5.200.9/tcp/4001", lan, true},  // the interface's second subnet
      {"/ip4/8.8.8.8/tcp/4001", lan, false},
      {"/ip4/203.0.113.7/tcp/4001", lan, false},
      {"/ip4/192.168.2.7/tcp/4001", lan, false},  // a neighbouring subnet
      {"/ip4/224.0.0.1/tcp/4001", lan, false},
      {"/ip4/239.255.255.250/tcp/4001", lan, false},
      {"/ip4/240.0.0.1/tcp/4001", lan, false},
      {"/ip4/255.255.255.255/tcp/4001", lan, false},
      {"/ip4/192.168.1.255/tcp/4001", lan, false},  // the subnet's broadcast
      {"/ip4/192.168.1.0/tcp/4001", lan, false},    // and its network address
      {"/ip4/0.0.0.0/tcp/4001", lan, false},
      {"/ip4/0.1.2.3/tcp/4001", lan, false},
      {"/ip4/192.168.1.7/tcp/0", lan, false},
      {"/ip4/127.0.0.1/tcp/4001", lan, false},  // loopback heard on the LAN
      {"/ip6/::1/tcp/4001", lan, false},
      {"/ip6/fe80::1/tcp/4001", lan, false},
      {"/ip4/192.168.1.7/udp/4001", lan, false},
      {"/ip4/127.0.0.1/tcp/4001", loopback, true},
      {"/ip4/127.3.4.5/tcp/4001", loopback, true},
      {"/ip4/127.0.0.1/tcp/0", loopback, false},
      {"/ip4/192.168.1.7/tcp/4001", loopback, false},      // a LAN address heard on loopback
      {"/ip4/172.16.0.0/tcp/4001", point_to_point, true},  // a /31 has no broadcast address
      {"/ip4/172.16.0.1/tcp/4001", point_to_point, true},
      {"/ip4/172.16.0.2/tcp/4001", point_to_point, false},
      {"/ip4/192.168.1.7/tcp/4001", ArrivalLink{}, false},  // an interface without IPv4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto address = Multiaddr::parse(c.address);
    // Refused rows must parse too, so that a false comes from lan_dialable and not from the
    // parser.
    ASSERT_TRUE(address) << address.error().message;
    EXPECT_EQ(lan_dialable(*address, c.link), c.dialable);
    // As announced, with the peer's id.
    const auto announced =
        address->with_peer_id(PeerId::from_public_key(Keypair::generate().public_key()));
    EXPECT_EQ(lan_dialable(announced, c.link), c.dialable);
  }
}

}  // namespace
}  // namespace p2p
