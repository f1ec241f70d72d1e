/*
 * Tests the DNS message codec on fixed bytes, then mDNS discovery between live swarms. The live
 * tests multicast, so they run only where loopback is the sole interface.
 * TwoNodesDiscoverEachOtherAndExpire starts them in a fresh network namespace with P2P_MDNS_NETNS
 * set; without that variable they skip themselves. In both live tests the swarm under test runs on
 * an io_context driven by run_bounded, and its events are taken with wait_event.
 */
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "base-testing/netns.hpp"
#include "p2p/dns.hpp"
#include "p2p/swarm.hpp"
#include "support/async_test.hpp"
#include "support/line_process.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

TEST(DnsCodec, QueryAndResponseHaveTheLibp2pShape) {
  // Twelve header bytes with a question count of 1, the labels with their lengths (04, 04, 05) and
  // a closing zero, then type 000c (PTR) and class 0001 (IN).
  EXPECT_EQ(to_hex(dns::build_query("_p2p._udp.local")),
            "000000000001000000000000045f703270045f756470056c6f63616c00000c0001");
  auto resp =
      dns::build_response("_p2p._udp.local", "abc", {"dnsaddr=/ip4/127.0.0.1/tcp/1/p2p/x"}, 360);
  ASSERT_TRUE(resp);
  auto m = dns::parse(*resp);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->response);
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(m->answers[0].type, dns::kTypePtr);
  EXPECT_EQ(m->answers[0].name, "_p2p._udp.local");
  EXPECT_EQ(m->answers[0].ptr, "abc._p2p._udp.local");
  EXPECT_EQ(m->answers[0].ttl, 360u);
  EXPECT_EQ(m->answers[1].type, dns::kTypeTxt);
  ASSERT_EQ(m->answers[1].txt.size(), 1u);
  EXPECT_EQ(m->answers[1].txt[0], "dnsaddr=/ip4/127.0.0.1/tcp/1/p2p/x");
  // A TXT string carries its length in one byte, so 255 is the most it can hold; 300 characters
  // must fail the build.
  EXPECT_FALSE(dns::build_response("_p2p._udp.local", "abc", {std::string(300, 'a')}, 1));
}

TEST(DnsCodec, FollowsCompressionAndRefusesLoopsAndTruncation) {
  // Header with one question whose name is "a" then a pointer back to offset 12 (itself).
  const Bytes looping = from_hex("000000000001000000000000c00c000c0001");
  EXPECT_FALSE(dns::parse(looping));
  // A question "_p2p._udp.local" and an answer whose name points at it.
  Bytes packet = from_hex("000084000001000100000000045f703270045f756470056c6f63616c00000c0001");
  // The answer, byte by byte: name c00c (a pointer to offset 12, just past the header), type 000c,
  // class 0001, TTL 00000078 = 120 and data length 5. The data is the label "ab" followed by the
  // same pointer, which expands to "ab._p2p._udp.local".
  for (auto b : from_hex("c00c000c0001000000780005026162c00c")) packet.push_back(b);
  auto m = dns::parse(packet);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].name, "_p2p._udp.local");
  EXPECT_EQ(m->answers[0].ptr, "ab._p2p._udp.local");
  EXPECT_EQ(m->answers[0].ttl, 120u);
  // The header promises one question and one answer, so each proper prefix, from zero bytes up to
  // one byte short, lacks something and must be refused.
  for (std::size_t cut = 0; cut < packet.size(); ++cut)
    EXPECT_FALSE(dns::parse(ByteView(packet).first(cut))) << cut;
  EXPECT_TRUE(dns::same_name("_P2P._udp.LOCAL", "_p2p._udp.local"));
}

// Tells whether this process sees no interface but "lo". A failed getifaddrs counts as false, so
// the callers stop before any multicast. The list has an entry per address, so "lo" may turn up
// several times.
bool only_loopback() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool ok = true;
  for (ifaddrs* it = list; it; it = it->ifa_next)
    if (std::strcmp(it->ifa_name, "lo") != 0) ok = false;
  freeifaddrs(list);
  return ok;
}

// True if the event lists this peer with an address that has a TCP target; other addresses of the
// peer do not count. A template because Discovered and Expired are both searched this way.
template <class E>
bool names(const E& e, const PeerId& id) {
  for (const auto& [peer, addr] : e.peers)
    if (peer == id && addr.tcp_target()) return true;
  return false;
}

// Runs inside the namespace made by the test below; skipped anywhere else.
TEST(MdnsNamespace, Inside) {
  if (!std::getenv("P2P_MDNS_NETNS")) GTEST_SKIP() << "runs only inside its own network namespace";
  ASSERT_TRUE(only_loopback()) << "refusing to multicast outside an isolated namespace";
  asio::io_context io;
  SwarmConfig c;
  c.protocol = "/test/echo/1.0.0";
  c.enable_mdns = true;
  // Short, so that the expiry of b's records fits into the 8 s wait at the end.
  c.mdns.ttl = 2s;
  auto a = Swarm::create(io.get_executor(), Keypair::generate(), c);
  ASSERT_TRUE(a) << a.error().message;
  auto b = Swarm::create(io.get_executor(), Keypair::generate(), c);
  ASSERT_TRUE(b) << b.error().message;
  ASSERT_TRUE((*a)->listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0")));
  ASSERT_TRUE((*b)->listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0")));
  const PeerId ida = (*a)->local_peer_id(), idb = (*b)->local_peer_id();
  // The body uses EXPECT and explicit ifs, because ASSERT macros expand to a plain return, which a
  // coroutine may not contain.
  test::run_bounded(io, 20s, [&]() -> asio::awaitable<void> {
    auto listen = co_await test::wait_event<event::NewListenAddr>(**a, 1s);
    EXPECT_TRUE(listen);
    if (listen) {
      // Both swarms listen on the wildcard address, but the event must name a concrete interface
      // address, and this namespace has only loopback.
      EXPECT_EQ(listen->address.tcp_target()->ip, "127.0.0.1");
    }
    const auto start = std::chrono::steady_clock::now();
    auto found_b = co_await test::wait_event<event::Discovered>(
        **a, 5s, [&](const event::Discovered& d) { return names(d, idb); });
    EXPECT_TRUE(found_b);
    // Tighter than the 5 s wait: slow discovery fails here, yet the rest of the test still runs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    auto found_a = co_await test::wait_event<event::Discovered>(
        **b, 5s, [&](const event::Discovered& d) { return names(d, ida); });
    EXPECT_TRUE(found_a);
    b->reset();  // stops answering; its records lapse after their 2 s
    auto gone = co_await test::wait_event<event::Expired>(
        **a, 8s, [&](const event::Expired& e) { return names(e, idb); });
    EXPECT_TRUE(gone);
  });
}

// With the JavaScript libp2p node in the same namespace: each side learns the other by mDNS,
// and a request goes over the address we learnt.
TEST(MdnsNamespace, InsideWithJavaScript) {
  if (!std::getenv("P2P_MDNS_NETNS")) GTEST_SKIP() << "runs only inside its own network namespace";
  const std::string dir = std::string(VESKO_SOURCE_DIR) + "/p2p/tests/interop";
  if (!std::filesystem::exists(dir + "/node_modules/@libp2p/mdns"))
    GTEST_SKIP() << "run npm ci in " << dir;
  ASSERT_TRUE(only_loopback());
  asio::io_context io;
  SwarmConfig c;
  c.protocol = "/interop/echo/1.0.0";
  c.enable_mdns = true;
  auto made = Swarm::create(io.get_executor(), Keypair::generate(), c);
  ASSERT_TRUE(made) << made.error().message;
  auto& swarm = **made;
  ASSERT_TRUE(swarm.listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0")));
  test::LineProcess js(
      {"node", "node.mjs", "--protocol", c.protocol, "--serve", "--mdns", "--lifetime", "25"}, dir);
  ASSERT_TRUE(js.started());
  test::run_bounded(io, 30s, [&]() -> asio::awaitable<void> {
    std::optional<PeerId> js_id;
    // Up to 1000 rounds of 10 ms, about 10 s, for the node to print its address; an early exit of
    // the node ends the wait.
    for (int i = 0; i < 1000 && !js_id && !js.poll_exit(); ++i) {
      for (auto& l : js.take_lines())
        if (l.rfind("LISTEN ", 0) == 0) js_id = Multiaddr::parse(l.substr(7))->peer_id();
      if (!js_id) co_await test::sleep_for(10ms);
    }
    EXPECT_TRUE(js_id) << js.output();
    if (!js_id) co_return;
    auto found = co_await test::wait_event<event::Discovered>(
        swarm, 15s, [&](const event::Discovered& d) { return names(d, *js_id); });
    EXPECT_TRUE(found) << js.output();
    if (!found) co_return;
    // One event may list several peers, so only the node's own addresses are handed to the swarm
    // for the request below.
    for (const auto& [peer, addr] : found->peers)
      if (peer == *js_id) swarm.add_address(peer, addr);
    const std::string ours = "DISCOVERED " + swarm.local_peer_id().to_base58();
    // The lines themselves are dropped, as the search is made in output().
    for (int i = 0; i < 1000 && js.output().find(ours) == std::string::npos; ++i) {
      (void)js.take_lines();
      co_await test::sleep_for(10ms);
    }
    EXPECT_NE(js.output().find(ours), std::string::npos) << js.output();
    swarm.send_request(*js_id, Bytes{'h', 'i'});
    auto resp = co_await test::wait_event<event::Response>(swarm, 10s);
    EXPECT_TRUE(resp);
    if (resp) {
      const auto& b = std::any_cast<const Bytes&>(resp->response);
      // The "js:" prefix shows that the node answered, since only "hi" was sent.
      EXPECT_EQ(std::string(b.begin(), b.end()), "js:hi");
    }
  });
  js.kill_now();
}

TEST(MdnsNamespace, TwoNodesDiscoverEachOtherAndExpire) {
  // The variable marks the inner run, which must not start a namespace of its own.
  if (std::getenv("P2P_MDNS_NETNS")) GTEST_SKIP();
  namespace bt = base::testing;
  if (!bt::can_make_netns()) GTEST_SKIP() << "cannot create a network namespace here";
  // The pattern matches both inner tests, and 60 s leaves room for their bounds of 20 s and 30 s.
  EXPECT_EQ(bt::run_tests_in_fresh_netns("MdnsNamespace.Inside*", "P2P_MDNS_NETNS", 60s), "");
}

}  // namespace
}  // namespace p2p
