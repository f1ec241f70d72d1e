/*
 * Runs swarms over loopback TCP and checks the events each side reports for requests, answers,
 * failures, timeouts and size caps. A node listens as soon as it is built; a test gives one side
 * the other's address, sends a request and awaits events on both swarms from a coroutine that
 * shares their io_context and has a time limit. Messages are plain bytes carried in std::any. A
 * request is answered only when test code takes its InboundRequest event and moves the channel
 * into send_response, so leaving out either step is how the failure cases are made.
 */
#include "p2p/swarm.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>

#include "support/async_test.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using test::wait_event;

constexpr const char* kEchoProto = "/test/echo/1.0.0";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The any must hold Bytes, otherwise the cast throws std::bad_any_cast.
std::string text_of(const std::any& a) {
  const auto& b = std::any_cast<const Bytes&>(a);
  return std::string(b.begin(), b.end());
}

SwarmConfig config(std::string proto = kEchoProto) {
  SwarmConfig c;
  c.protocol = std::move(proto);
  return c;
}

// A swarm with a fresh key that listens on port 0, so the system picks a free port and nodes never
// compete for one. addr() therefore has to be read from the swarm after listening.
struct Node {
  Node(asio::io_context& io, SwarmConfig c = config()) {
    auto s = Swarm::create(io.get_executor(), Keypair::generate(), std::move(c));
    EXPECT_TRUE(s);
    swarm = std::move(*s);
    EXPECT_TRUE(swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
  }
  Multiaddr addr() const { return swarm->listen_addresses().at(0); }
  PeerId id() const { return swarm->local_peer_id(); }
  std::unique_ptr<Swarm> swarm;
};

// Answers every request with "echo:" + request until stopped.
asio::awaitable<void> serve_echo(Node& n, bool& stop) {
  while (!stop) {
    auto ev = n.swarm->poll_event();
    if (!ev) {
      // poll_event() does not wait, so the loop has to give the thread back here; the swarms do
      // their network work on the same io_context. The flag is looked at again after each sleep.
      co_await test::sleep_for(2ms);
      continue;
    }
    if (auto* r = std::get_if<event::InboundRequest>(&*ev))
      (void)n.swarm->send_response(std::move(r->channel), bytes_of("echo:" + text_of(r->request)));
  }
}

class SwarmTest : public ::testing::Test {
 protected:
  // As a fixture member the context outlives the nodes, which are locals of the test bodies.
  asio::io_context io;
};

TEST_F(SwarmTest, ListensOnLoopbackAndReportsTheChosenPort) {
  Node a(io);
  // Nothing has run the io_context yet: listen() itself must have queued this event.
  auto ev = a.swarm->poll_event();
  ASSERT_TRUE(ev);
  auto* listen = std::get_if<event::NewListenAddr>(&*ev);
  ASSERT_TRUE(listen);
  auto t = listen->address.tcp_target();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ip, "127.0.0.1");
  EXPECT_NE(t->port, 0);

  auto unsupported = a.swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0"));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message, "Multiaddr is not supported: /ip4/127.0.0.1/udp/0");
}

TEST_F(SwarmTest, RequestAndResponseTravelBothWaysOnOneConnection) {
  Node a(io), b(io);
  bool stop = false;
  test::run_bounded(io, 20s, [&]() -> asio::awaitable<void> {
    a.swarm->add_address(b.id(), b.addr());
    const RequestId id = a.swarm->send_request(b.id(), bytes_of("hello"));
    auto req = co_await wait_event<event::InboundRequest>(*b.swarm, 5s);
    EXPECT_TRUE(req);
    // The ASSERT macros use a plain return, which a coroutine does not allow, so each check that
    // later lines depend on is an EXPECT followed by co_return.
    if (!req) co_return;
    EXPECT_EQ(req->peer, a.id());
    EXPECT_EQ(text_of(req->request), "hello");
    EXPECT_TRUE(req->channel.is_open());
    // Sending the answer uses up the channel, hence the move; is_open() had to be checked before.
    EXPECT_TRUE(b.swarm->send_response(std::move(req->channel), bytes_of("world")));
    auto resp = co_await wait_event<event::Response>(*a.swarm, 5s);
    EXPECT_TRUE(resp);
    if (!resp) co_return;
    EXPECT_EQ(resp->id, id);
    EXPECT_EQ(resp->peer, b.id());
    EXPECT_EQ(text_of(resp->response), "world");
    EXPECT_TRUE(co_await wait_event<event::ResponseSent>(*b.swarm, 5s));

    // The answering side can request over the connection the other side dialed.
    EXPECT_TRUE(b.swarm->is_connected(a.id()));
    // The roles swap: a now needs something to answer its inbound requests, while this coroutine
    // waits for b's response.
    asio::co_spawn(io, serve_echo(a, stop), asio::detached);
    b.swarm->send_request(a.id(), bytes_of("back"));
    auto back = co_await wait_event<event::Response>(*b.swarm, 5s);
    // Set before the checks so that the detached echo loop ends on its next turn whatever they
    // find.
    stop = true;
    EXPECT_TRUE(back);
    if (back) {
      EXPECT_EQ(text_of(back->response), "echo:back");
    }
    // Still one connection after requests in both directions, so b's request did not cause a
    // second dial.
    EXPECT_EQ(a.swarm->connection_count(), 1u);
  });
}

TEST_F(SwarmTest, OutboundFailureKinds) {
  // Each case builds its own pair of nodes.
  auto run_case = [&](const char* name, FailureKind expected, auto setup) {
    SCOPED_TRACE(name);
    asio::io_context ctx;
    // Short limits keep the cases quick. The request limit is the smaller one, so an unanswered
    // request ends after about 400 ms, well inside the 8 s wait below.
    SwarmConfig client_cfg = config();
    client_cfg.request_timeout = 400ms;
    client_cfg.upgrade_timeout = 1s;
    Node a(ctx, client_cfg);
    std::optional<Node> b;
    // Only a starting value: each setup below replaces it with the id to be asked.
    PeerId target = a.id();
    setup(ctx, a, b, target);
    test::run_bounded(ctx, 20s, [&]() -> asio::awaitable<void> {
      a.swarm->send_request(target, bytes_of("x"));
      auto f = co_await wait_event<event::OutboundFailure>(*a.swarm, 8s);
      EXPECT_TRUE(f);
      if (f) {
        // Failures are compared by their debug text, and the expected one carries no detail, so an
        // added detail would fail the case too.
        EXPECT_EQ(f->failure.debug(), (RequestFailure{expected, std::nullopt}.debug()));
      }
    });
  };
  // The target has a valid id but no address was ever added for it, so there is nothing to dial.
  run_case("no known address", FailureKind::dial_failure,
           [](asio::io_context&, Node&, std::optional<Node>&, PeerId& t) {
             t = PeerId::from_public_key(Keypair::generate().public_key());
           });
  run_case("nobody listening", FailureKind::dial_failure,
           [](asio::io_context& ctx, Node& a, std::optional<Node>&, PeerId& t) {
             t = PeerId::from_public_key(Keypair::generate().public_key());
             // Binding to port 0 and closing again yields a port number that was free a moment
             // ago, so the connect is refused instead of hanging.
             asio::ip::tcp::acceptor probe(ctx, {asio::ip::make_address("127.0.0.1"), 0});
             const auto port = probe.local_endpoint().port();
             probe.close();
             a.swarm->add_address(t,
                                  *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port)));
           });
  // The TCP connect succeeds, but the node at that address proves b's id while the dial was for a
  // random one. The request must not reach a peer other than the one it names.
  run_case("dialed id differs from the authenticated one", FailureKind::dial_failure,
           [](asio::io_context& ctx, Node& a, std::optional<Node>& b, PeerId& t) {
             b.emplace(ctx);
             t = PeerId::from_public_key(Keypair::generate().public_key());
             a.swarm->add_address(t, b->addr());
           });
  // Here the connection itself comes up; only the protocol name differs, so the failure has to be
  // told apart from a failed dial.
  run_case("protocol not offered", FailureKind::unsupported_protocols,
           [](asio::io_context& ctx, Node& a, std::optional<Node>& b, PeerId& t) {
             b.emplace(ctx, config("/other/1.0.0"));
             t = b->id();
             a.swarm->add_address(t, b->addr());
           });
  run_case("no answer in time", FailureKind::timeout,
           [](asio::io_context& ctx, Node& a, std::optional<Node>& b, PeerId& t) {
             b.emplace(ctx);  // never polled, so the request is never answered
             t = b->id();
             a.swarm->add_address(t, b->addr());
           });
}

TEST_F(SwarmTest, ConnectionLossFailsThePendingRequest) {
  Node a(io);
  // Held by pointer so that the node can be destroyed in the middle of the test.
  auto b = std::make_unique<Node>(io);
  test::run_bounded(io, 20s, [&]() -> asio::awaitable<void> {
    a.swarm->add_address(b->id(), b->addr());
    a.swarm->send_request(b->id(), bytes_of("x"));
    auto req = co_await wait_event<event::InboundRequest>(*b->swarm, 5s);  // held, so unanswered
    EXPECT_TRUE(req);
    // The request event still holds its channel here, so the failure comes from the lost
    // connection and not from a dropped channel. The channel outlives its swarm until the
    // coroutine ends.
    b.reset();  // the answering node goes away with the request open
    auto f = co_await wait_event<event::OutboundFailure>(*a.swarm, 5s);
    EXPECT_TRUE(f);
    if (f) {
      EXPECT_EQ(f->failure.debug(), "ConnectionClosed");
    }
  });
}

TEST_F(SwarmTest, DroppedChannelEndsTheStreamWithoutAnAnswer) {
  Node a(io), b(io);
  test::run_bounded(io, 20s, [&]() -> asio::awaitable<void> {
    a.swarm->add_address(b.id(), b.addr());
    // Dropping the channel closes the stream with no bytes. The asking side cannot tell this from
    // an empty answer and gets a Response with an empty body; only the answering side learns of
    // the omission.
    a.swarm->send_request(b.id(), bytes_of("x"));
    {
      auto req = co_await wait_event<event::InboundRequest>(*b.swarm, 5s);
      EXPECT_TRUE(req);
    }  // channel dropped here
    auto resp = co_await wait_event<event::Response>(*a.swarm, 5s);
    EXPECT_TRUE(resp);
    if (resp) {
      EXPECT_TRUE(std::any_cast<const Bytes&>(resp->response).empty());
    }
    auto f = co_await wait_event<event::InboundFailure>(*b.swarm, 5s);
    EXPECT_TRUE(f);
    if (f) {
      EXPECT_EQ(f->failure.debug(), "ResponseOmission");
    }
  });
}

TEST_F(SwarmTest, InboundRequestsAreCutAtTheRequestCap) {
  SwarmConfig small = config();
  // The cap belongs to the answering node, as it limits what that node reads. The asking node
  // keeps its defaults and sends all 5000 bytes.
  small.max_request_bytes = 1000;
  Node a(io), b(io, small);
  test::run_bounded(io, 20s, [&]() -> asio::awaitable<void> {
    a.swarm->add_address(b.id(), b.addr());
    a.swarm->send_request(b.id(), Bytes(5000, 'r'));
    auto req = co_await wait_event<event::InboundRequest>(*b.swarm, 5s);
    EXPECT_TRUE(req);
    if (!req) co_return;
    // Reaching the cap is not an error: the first 1000 bytes are delivered as the request, and it
    // can still be answered.
    EXPECT_EQ(std::any_cast<const Bytes&>(req->request).size(), 1000u);
    EXPECT_TRUE(b.swarm->send_response(std::move(req->channel), bytes_of("ok")));
    auto resp = co_await wait_event<event::Response>(*a.swarm, 5s);
    EXPECT_TRUE(resp);
  });
}

// Byte messages whose responses go out in pieces of `piece` bytes; with `fail_after`, the body
// fails once that many pieces were made; with `tells_end`, the body says which piece is its last.
class PiecesCodec final : public Codec {
 public:
  PiecesCodec(std::size_t piece, std::optional<std::size_t> fail_after = {}, bool tells_end = false)
      : piece_(piece), fail_after_(fail_after), tells_end_(tells_end) {}
  // Requests and whole-message encoding are passed on to the ordinary bytes codec; only
  // response_body() behaves differently.
  tl::expected<void, base::IoError> encode_request(std::any m, Bytes& out) override {
    return bytes_.encode_request(std::move(m), out);
  }
  tl::expected<void, base::IoError> encode_response(std::any m, Bytes& out) override {
    return bytes_.encode_response(std::move(m), out);
  }
  tl::expected<std::any, base::IoError> decode_request(ByteView b) override {
    return bytes_.decode_request(b);
  }
  tl::expected<std::any, base::IoError> decode_response(ByteView b) override {
    return bytes_.decode_response(b);
  }
  // The body takes the message over and keeps its own position, so responses made from one shared
  // codec do not disturb each other.
  tl::expected<std::shared_ptr<ResponseBody>, base::IoError> response_body(std::any m) override {
    return std::make_shared<Body>(std::any_cast<Bytes>(std::move(m)), piece_, fail_after_,
                                  tells_end_);
  }

 private:
  struct Body final : ResponseBody {
    Body(Bytes b, std::size_t p, std::optional<std::size_t> f, bool t)
        : bytes(std::move(b)), piece(p), fail_after(f), tells_end(t) {}
    // Appends one piece to `out` and returns true, or returns false with `out` untouched once
    // everything was handed over.
    tl::expected<bool, base::IoError> next(Bytes& out) override {
      // Checked before the end of the data: with pieces of 1000 and a limit of 3, even a body of
      // exactly 3000 bytes fails on the fourth call instead of ending normally.
      if (fail_after && made == *fail_after)
        return tl::unexpected(base::IoError::custom(base::IoErrorKind::Other, "cannot read"));
      if (at == bytes.size()) return false;
      // The last piece may be shorter: 250'001 bytes in pieces of 4096 make 61 full ones and a
      // last one of 145.
      const std::size_t n = std::min(piece, bytes.size() - at);
      out.insert(out.end(), bytes.begin() + at, bytes.begin() + at + n);
      at += n;
      ++made;
      return true;
    }
    // With tells_end this turns true as soon as the last piece was taken, and is true from the
    // start for an empty body. Without it the end shows only when next() returns false.
    bool complete() const override { return tells_end && at == bytes.size(); }
    Bytes bytes;
    std::size_t piece, at = 0, made = 0;
    std::optional<std::size_t> fail_after;
    bool tells_end;
  };
  BytesCodec bytes_;
  std::size_t piece_;
  std::optional<std::size_t> fail_after_;
  bool tells_end_;
};

// A response made in pieces arrives whole and in order, whether or not its body tells which
// piece is the last; the asking side reads at most its response cap and takes what fits there
// as the whole response.
TEST_F(SwarmTest, ResponsesInPiecesArriveWholeUpToTheResponseCap) {
  constexpr std::size_t kCap = 300'000;
  struct Case {
    std::size_t size;
    std::size_t got;
  };
  // Sizes at the edges: empty, a single byte, many pieces, exactly the cap, and one byte over it,
  // where 300'001 bytes sent arrive as 300'000.
  const Case cases[] = {{0, 0}, {1, 1}, {250'001, 250'001}, {kCap, kCap}, {kCap + 1, kCap}};
  for (const bool tells_end : {false, true}) {
    SCOPED_TRACE(tells_end ? "the body tells its last piece" : "the body does not tell");
    SwarmConfig asking = config(), answering = config();
    asking.max_response_bytes = kCap;
    // The asking node keeps the default codec: pieces are a matter for the sender, and the
    // receiver decodes the joined bytes.
    answering.codec = std::make_shared<PiecesCodec>(4096, std::nullopt, tells_end);
    Node a(io, asking), b(io, answering);
    test::run_bounded(io, 30s, [&]() -> asio::awaitable<void> {
      a.swarm->add_address(b.id(), b.addr());
      // The sizes run one after another on the same two nodes, each request finished before the
      // next, so responses cannot be mixed up between cases.
      for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes sent(c.size);
        for (std::size_t i = 0; i < sent.size(); ++i)
          sent[i] = static_cast<std::uint8_t>(i * 131 + 7);
        a.swarm->send_request(b.id(), bytes_of("q"));
        auto req = co_await wait_event<event::InboundRequest>(*b.swarm, 5s);
        EXPECT_TRUE(req);
        if (!req) co_return;
        // Passed as a copy, because `sent` is compared with the result below.
        EXPECT_TRUE(b.swarm->send_response(std::move(req->channel), sent));
        auto resp = co_await wait_event<event::Response>(*a.swarm, 10s);
        EXPECT_TRUE(resp);
        if (!resp) co_return;
        const auto& got = std::any_cast<const Bytes&>(resp->response);
        EXPECT_EQ(got.size(), c.got);
        // Compares as many bytes as arrived, so for the case over the cap the cut last byte is not
        // looked at.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
      }
    });
  }
}

// A body that fails half way breaks the stream: the asking side sees the request fail, the
// answering side an inbound failure with the body's error.
TEST_F(SwarmTest, ABodyThatFailsHalfWayBreaksTheStream) {
  SwarmConfig answering = config();
  // Three pieces of 1000 bytes are made and the fourth call fails, leaving 7000 of the 10'000
  // bytes unsent.
  answering.codec = std::make_shared<PiecesCodec>(1000, 3);
  Node a(io), b(io, answering);
  test::run_bounded(io, 20s, [&]() -> asio::awaitable<void> {
    a.swarm->add_address(b.id(), b.addr());
    a.swarm->send_request(b.id(), bytes_of("q"));
    auto req = co_await wait_event<event::InboundRequest>(*b.swarm, 5s);
    EXPECT_TRUE(req);
    if (!req) co_return;
    EXPECT_TRUE(b.swarm->send_response(std::move(req->channel), Bytes(10'000, 'x')));
    auto failed = co_await wait_event<event::InboundFailure>(*b.swarm, 5s);
    EXPECT_TRUE(failed);
    if (failed) {
      // The body's own message has to survive into the failure; the text around it is left open.
      EXPECT_NE(failed->failure.debug().find("cannot read"), std::string::npos)
          << failed->failure.debug();
    }
    EXPECT_TRUE(co_await wait_event<event::OutboundFailure>(*a.swarm, 5s));
  });
}

TEST_F(SwarmTest, IdleConnectionClosesAndTheNextRequestDialsAgain) {
  SwarmConfig quick = config();
  // Only the asking node has the short idle limit, so it is the one expected to close.
  quick.idle_timeout = 300ms;
  Node a(io, quick), b(io);
  bool stop = false;
  test::run_bounded(io, 20s, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io, serve_echo(b, stop), asio::detached);
    a.swarm->add_address(b.id(), b.addr());
    // The second round starts without a connection. Its ConnectionEstablished event shows that the
    // address is still known and was dialed again.
    for (int round = 0; round < 2; ++round) {
      a.swarm->send_request(b.id(), bytes_of("ping"));
      EXPECT_TRUE(co_await wait_event<event::ConnectionEstablished>(*a.swarm, 5s));
      const auto sent = std::chrono::steady_clock::now();
      EXPECT_TRUE(co_await wait_event<event::Response>(*a.swarm, 5s));
      EXPECT_TRUE(co_await wait_event<event::ConnectionClosed>(*a.swarm, 5s));
      // A lower bound: the connection must not close right after the response. 250 ms leaves some
      // room below the 300 ms limit for timer and clock differences.
      EXPECT_GE(std::chrono::steady_clock::now() - sent, 250ms);
      EXPECT_FALSE(a.swarm->is_connected(b.id()));
    }
    stop = true;
  });
}

// Each of the peer's addresses takes the whole upgrade timeout to fail; the request still ends
// at its own timeout, not after all of them.
TEST_F(SwarmTest, RequestTimeoutCoversTheDial) {
  SwarmConfig client_cfg = config();
  // Dialing three mute addresses in turn would take 3 x 2 s = 6 s, against a request limit of 400
  // ms.
  client_cfg.request_timeout = 400ms;
  client_cfg.upgrade_timeout = 2s;
  Node a(io, client_cfg);
  const PeerId silent = PeerId::from_public_key(Keypair::generate().public_key());
  // Listening sockets that are never accepted from: connects succeed, nothing is ever said.
  std::vector<asio::ip::tcp::acceptor> mute;
  // The acceptors stay in the vector for the whole test, since closing one would turn its silence
  // into a refused connect. The system completes the connects without any accept call.
  for (int i = 0; i < 3; ++i) {
    mute.emplace_back(io, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
    a.swarm->add_address(silent,
                         *Multiaddr::parse("/ip4/127.0.0.1/tcp/" +
                                           std::to_string(mute.back().local_endpoint().port())));
  }
  test::run_bounded(io, 20s, [&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    a.swarm->send_request(silent, bytes_of("x"));
    auto f = co_await wait_event<event::OutboundFailure>(*a.swarm, 8s);
    EXPECT_TRUE(f);
    if (f) {
      EXPECT_EQ(f->failure.debug(), "Timeout");
    }
    // 1.5 s is less than a single 2 s upgrade, so the request cannot have waited for even one
    // address to fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  });
}

TEST_F(SwarmTest, StalledInboundUpgradeIsDroppedAtTheDeadline) {
  SwarmConfig quick = config();
  quick.upgrade_timeout = 300ms;
  Node b(io, quick);
  test::run_bounded(io, 20s, [&]() -> asio::awaitable<void> {
    auto t = b.addr().tcp_target();
    asio::ip::tcp::socket raw(io);
    // A bare TCP connection that never starts the handshake, so the listener's upgrade stays
    // pending.
    co_await raw.async_connect({asio::ip::make_address(t->ip), t->port}, asio::use_awaitable);
    const auto start = std::chrono::steady_clock::now();
    std::uint8_t buf[64];
    std::error_code ec;
    // Say nothing; the listener must give up and close.
    for (int i = 0; i < 10 && !ec; ++i)
      co_await raw.async_read_some(asio::buffer(buf),
                                   asio::redirect_error(asio::use_awaitable, ec));
    // The close may arrive as an orderly end or as a reset; both mean that the listener gave up.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(b.swarm->connection_count(), 0u);
  });
}

TEST_F(SwarmTest, EachStartHasANewPeerId) {
  Node a(io), b(io);
  EXPECT_NE(a.id(), b.id());
  // rfind with position 0 is a prefix test. Ed25519 peer ids in base58 start with these
  // characters.
  EXPECT_EQ(a.id().to_base58().rfind("12D3KooW", 0), 0u);
}

}  // namespace
}  // namespace p2p
