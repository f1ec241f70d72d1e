/*
 * Runs the C++ swarm against a real libp2p node in a child process, once with the node dialing and
 * otherwise with the swarm dialing. Both directions exchange a short request and a 20 MiB one,
 * whose bytes follow a pattern. The child is controlled through its arguments and observed through
 * the lines it prints, while the swarm is polled for events inside a coroutine on the fixture's
 * io_context. The dialing tests go on to time how long the idle connection stays open.
 */
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>

#include "p2p/swarm.hpp"
#include "support/async_test.hpp"
#include "support/line_process.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
constexpr const char* kInteropProto = "/interop/echo/1.0.0";
constexpr std::size_t kBig = 20u << 20;

std::string interop_dir() { return std::string(VESKO_SOURCE_DIR) + "/p2p/tests/interop"; }

Bytes interop_pattern(std::size_t n) {
  Bytes b(n);
  // The sequence starts 3, 10, 17 and repeats after 256 bytes; the node has to produce the same
  // one for the comparison in dial_then_close_idle to hold.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xff);
  return b;
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!std::filesystem::exists(interop_dir() + "/node_modules/libp2p"))
      GTEST_SKIP() << "run npm ci in p2p/tests/interop first";
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  }

  std::unique_ptr<Swarm> make_swarm(std::chrono::milliseconds idle = 60s) {
    SwarmConfig c;
    c.protocol = kInteropProto;
    c.idle_timeout = idle;
    auto s = Swarm::create(io.get_executor(), Keypair::generate(), c);
    // ASSERT_TRUE can't be used here, because it returns void from a function that returns a
    // value.
    EXPECT_TRUE(s);
    // Port 0 lets the system pick a free port, so tests read the real one from listen_addresses().
    EXPECT_TRUE((*s)->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
    return std::move(*s);
  }

  // Answers "big:N" with N pattern bytes and anything else with "cpp:" + request.
  static void answer(Swarm& s, event::InboundRequest& r) {
    // The cast refers to the bytes inside the any without copying them, and throws if it holds
    // another type.
    const auto& req = std::any_cast<const Bytes&>(r.request);
    const std::string text(req.begin(), req.end());
    Bytes resp = text.rfind("big:", 0) == 0 ? interop_pattern(std::stoul(text.substr(4))) : Bytes();
    if (resp.empty()) {
      const std::string s2 = "cpp:" + text;
      resp.assign(s2.begin(), s2.end());
    }
    (void)s.send_response(std::move(r.channel), std::move(resp));
  }

  void dial_then_close_idle(std::chrono::seconds idle);

  // As a fixture member it outlives the swarms, which are locals of the test bodies and use its
  // executor.
  asio::io_context io;
};

TEST_F(Interop, JavaScriptNodeDialsUsAndGetsAnswersUpTo20MiB) {
  auto swarm = make_swarm();
  const std::string target =
      swarm->listen_addresses().at(0).with_peer_id(swarm->local_peer_id()).to_string();
  test::LineProcess js(
      {"node", "node.mjs", "--protocol", kInteropProto, "--dial", target, "--request", "hello",
       "--request", "big:" + std::to_string(kBig), "--lifetime", "50"},
      interop_dir());
  ASSERT_TRUE(js.started());
  std::vector<std::string> responses;
  // The 55 s bound lies above the node's own 50 s lifetime, so a stuck node exits first and its
  // output can be reported.
  test::run_bounded(io, 55s, [&]() -> asio::awaitable<void> {
    std::size_t served = 0;
    while (!js.poll_exit()) {
      for (auto& l : js.take_lines())
        if (l.rfind("RESPONSE", 0) == 0) responses.push_back(l);
      while (auto ev = swarm->poll_event())
        if (auto* r = std::get_if<event::InboundRequest>(&*ev)) {
          answer(*swarm, *r);
          ++served;
        }
      // The sleep hands the thread back to the io_context; without it the swarm could make no
      // progress on the connection.
      co_await test::sleep_for(5ms);
    }
    // Lines printed between the last poll and the exit are still waiting here.
    for (auto& l : js.take_lines())
      if (l.rfind("RESPONSE", 0) == 0) responses.push_back(l);
    EXPECT_EQ(served, 2u);
  });
  EXPECT_EQ(js.poll_exit().value_or(-1), 0) << js.output();
  ASSERT_EQ(responses.size(), 2u) << js.output();
  // 9 is the length of "cpp:hello".
  EXPECT_EQ(responses[0], "RESPONSE 0 9 ok cpp:hello");
  EXPECT_EQ(responses[1].rfind("RESPONSE 1 " + std::to_string(kBig) + " ok", 0), 0u)
      << responses[1];
}

// Dials the JavaScript node, exchanges two requests, then expects the connection to close once
// it has been idle for `idle`. Its connection monitor opens a ping stream every 10 s (refused with
// "na") and Yamux pings arrive too; neither may keep the connection open.
void Interop::dial_then_close_idle(std::chrono::seconds idle) {
  auto swarm = make_swarm(idle);
  // With idle at 12 s the node lives for 55 s, well past the expected close, so its own exit is
  // not what ends the connection.
  const auto lifetime = idle + 43s;
  test::LineProcess js({"node", "node.mjs", "--protocol", kInteropProto, "--serve", "--lifetime",
                        std::to_string(lifetime.count())},
                       interop_dir());
  ASSERT_TRUE(js.started());
  test::run_bounded(io, lifetime + 3s, [&]() -> asio::awaitable<void> {
    std::optional<Multiaddr> addr;
    // 2000 rounds of 10 ms allow about 20 s for the node to start, and an early exit ends the
    // wait.
    for (int i = 0; i < 2000 && !addr && !js.poll_exit(); ++i) {
      for (auto& l : js.take_lines())
        if (l.rfind("LISTEN ", 0) == 0) addr = *Multiaddr::parse(l.substr(7));
      if (!addr) co_await test::sleep_for(10ms);
    }
    EXPECT_TRUE(addr) << js.output();
    if (!addr) co_return;
    const PeerId peer = *addr->peer_id();
    swarm->add_address(peer, *addr);
    // The idle clock starts once the last stream closes: after these sends, and before their
    // responses reach us (a loaded machine may take seconds between the two).
    const auto sent_at = std::chrono::steady_clock::now();
    const RequestId small = swarm->send_request(peer, Bytes{'h', 'i'});
    // The bytes spell "big:20971520", and that number must stay equal to kBig.
    const RequestId big = swarm->send_request(
        peer, Bytes{'b', 'i', 'g', ':', '2', '0', '9', '7', '1', '5', '2', '0'});
    int answered = 0;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await test::wait_event<event::Response>(*swarm, 20s);
      EXPECT_TRUE(r);
      if (!r) break;
      const auto& bytes = std::any_cast<const Bytes&>(r->response);
      // Responses are matched by id, since the small one need not arrive first.
      if (r->id == small) {
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "js:hi");
        ++answered;
      } else if (r->id == big) {
        EXPECT_EQ(bytes.size(), kBig);
        EXPECT_TRUE(bytes == interop_pattern(kBig));
        ++answered;
      }
    }
    EXPECT_EQ(answered, 2);
    const auto answered_at = std::chrono::steady_clock::now();
    auto closed = co_await test::wait_event<event::ConnectionClosed>(*swarm, idle + 18s);
    EXPECT_TRUE(closed);
    const auto closed_at = std::chrono::steady_clock::now();
    // The two bounds use different starting points because the moment the idle clock started is
    // not known exactly. For 12 s, the close must come at least 11 s after sending and less than
    // 20 s after the last answer.
    EXPECT_GE(closed_at - sent_at, idle - 1s);
    EXPECT_LT(closed_at - answered_at, idle + 8s);
    // The node notices the close in its own time, so its output is polled for up to about 2 s.
    for (int i = 0; i < 200; ++i) {
      bool seen = false;
      for (auto& l : js.take_lines()) seen |= l == "CONNECTION_CLOSED";
      if (seen || js.output().find("CONNECTION_CLOSED") != std::string::npos) break;
      co_await test::sleep_for(10ms);
    }
    EXPECT_NE(js.output().find("CONNECTION_CLOSED"), std::string::npos) << js.output();
  });
  // The node would otherwise keep running until its lifetime ends.
  js.kill_now();
}

// 12 s is longer than the 10 s ping interval, so a ping falls inside the idle period.
TEST_F(Interop, WeDialTheJavaScriptNodeThenCloseIdleThroughItsPings) { dial_then_close_idle(12s); }

// The real idle timeout takes a minute; the full run (VESKO_LONG_TESTS=1) covers it once.
TEST_F(Interop, WeCloseIdleAfterTheDefaultMinute) {
  if (std::getenv("VESKO_LONG_TESTS") == nullptr) GTEST_SKIP() << "set VESKO_LONG_TESTS=1 to run";
  // Reading the default from SwarmConfig keeps the test in step if that value changes.
  dial_then_close_idle(
      std::chrono::duration_cast<std::chrono::seconds>(SwarmConfig{}.idle_timeout));
}

}  // namespace
}  // namespace p2p
