/*
 * Takes one PeerTable through the life of a record: discovery creates it, a handshake marks it
 * authenticated and fills in the texts, expiry removes it, and a new discovery starts over. The
 * calls share that table, so the checks rest on the steps before them. A handshake from a peer
 * that was not discovered leaves the table as it was.
 */
#include "vesko-sync/peer_table.hpp"

#include <gtest/gtest.h>

#include "support/scripted_network.hpp"

namespace vesko::sync {
namespace {

using testing::test_peer;

p2p::Multiaddr addr(const char* text) { return *p2p::Multiaddr::parse(text); }

TEST(PeerTable, OnlyDiscoveryCreatesRecordsAndExpiryRemovesThem) {
  PeerTable table;
  const auto a = test_peer(1), b = test_peer(2), stranger = test_peer(3);
  // A fixed instant instead of a clock reading, so last_seen can be compared exactly.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::seconds(5);

  EXPECT_TRUE(table.discovered(a, addr("/ip4/127.0.0.1/tcp/4001"), t0));
  EXPECT_TRUE(table.discovered(b, addr("/ip4/127.0.0.1/tcp/4002"), t0));
  // A second discovery at another address changes nothing.
  EXPECT_FALSE(table.discovered(a, addr("/ip4/127.0.0.1/tcp/5000"), t0 + std::chrono::seconds(9)));
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.find(a)->addresses, std::vector<p2p::Multiaddr>{addr("/ip4/127.0.0.1/tcp/4001")});
  EXPECT_EQ(table.find(a)->last_seen, t0);
  EXPECT_FALSE(table.find(a)->authenticated);
  EXPECT_FALSE(table.find(a)->node_name);

  table.authenticated(a, "id-a", "desk");
  table.authenticated(a, "id-a2", "desk2");  // a later handshake replaces the texts
  table.authenticated(stranger, "id-s", "s");
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.find(stranger), nullptr);
  EXPECT_TRUE(table.find(a)->authenticated);
  EXPECT_EQ(table.find(a)->node_id, "id-a2");
  EXPECT_EQ(table.find(a)->node_name, "desk2");

  EXPECT_TRUE(table.expired(a));
  // The first call removed the record, so the second finds nothing to remove and returns false.
  EXPECT_FALSE(table.expired(a));
  EXPECT_EQ(table.snapshot().size(), 1u);
  EXPECT_EQ(table.snapshot()[0].peer_id, b);
  // Rediscovered: a fresh record, not authenticated, no name.
  EXPECT_TRUE(table.discovered(a, addr("/ip4/127.0.0.1/tcp/4001"), t0));
  EXPECT_FALSE(table.find(a)->authenticated);
  EXPECT_FALSE(table.find(a)->node_id);
}

}  // namespace
}  // namespace vesko::sync
