#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/tcp.hpp"
#include "p2p/yamux.hpp"
#include "support/async_test.hpp"

namespace p2p {
namespace {

// Several windows' worth, so credit has to come back more than once each way.
constexpr std::size_t kTransfer = 3u << 20;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 16));
  return b;
}

asio::awaitable<Result<Bytes>> read_to_end(yamux::Stream& s) {
  Bytes all;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return tl::unexpected(n.error());
    if (*n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// The same through take_buffered, each take asking for `least` bytes.
asio::awaitable<Result<Bytes>> take_to_end(yamux::Stream& s, std::size_t least) {
  Bytes all, buffer;
  for (;;) {
    std::size_t from = 0;
    auto n = co_await s.take_buffered(least, buffer, from);
    if (!n) co_return tl::unexpected(n.error());
    if (*n == 0) co_return all;
    all.insert(all.end(), buffer.begin() + static_cast<std::ptrdiff_t>(from),
               buffer.begin() + static_cast<std::ptrdiff_t>(from + *n));
  }
}

// Reads the whole request, then sends it back and half-closes. It starts reading late, so all the
// credit the opener believes it has arrives unread.
asio::awaitable<void> echo(std::shared_ptr<yamux::Stream> s) {
  co_await test::sleep_for(std::chrono::milliseconds(100));
  auto got = co_await read_to_end(*s);
  if (!got) co_return s->abort();
  if (!co_await s->write(*got)) co_return;
  (void)co_await s->close_write();
}

// Sends `sent` on a new stream, half-closes, and reads the answer into `back`: by read_some, or
// by takes of `take_least` bytes where that is not 0.
asio::awaitable<void> request(std::shared_ptr<yamux::Session> session, const Bytes& sent,
                              Result<Bytes>& back, std::size_t take_least) {
  auto s = session->open();
  if (!s) {
    back = tl::unexpected(s.error());
    co_return;
  }
  if (auto w = co_await (*s)->write(sent); !w) {
    back = tl::unexpected(w.error());
    co_return;
  }
  (void)co_await (*s)->close_write();
  // Not one conditional expression: g++ 12 mishandles co_await in both of its branches.
  if (take_least) {
    back = co_await take_to_end(**s, take_least);
  } else {
    back = co_await read_to_end(**s);
  }
}

struct WindowCase {
  const char* name;
  std::uint32_t client_window;
  std::uint32_t server_window;
  std::size_t take_least = 0;  // the opener reads the answer by takes of this size
};

class YamuxWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(YamuxWindow, TransferOfSeveralWindowsCompletesBothWays) {
  const WindowCase& c = GetParam();
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client_socket(io);
  client_socket.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server_socket = acceptor.accept();

  yamux::Config client_config, server_config;
  client_config.window = c.client_window;
  server_config.window = c.server_window;
  auto client = yamux::Session::create(io.get_executor(),
                                       std::make_unique<TcpConduit>(std::move(client_socket)), true,
                                       client_config);
  auto server = yamux::Session::create(io.get_executor(),
                                       std::make_unique<TcpConduit>(std::move(server_socket)),
                                       false, server_config);
  std::optional<Error> server_error;
  server->start(
      [&](std::shared_ptr<yamux::Stream> s) {
        asio::co_spawn(io, echo(std::move(s)), asio::detached);
      },
      [&](const Error& e) { server_error = e; });
  client->start(nullptr, nullptr);

  const Bytes sent = pattern(kTransfer);
  Result<Bytes> back = tl::unexpected(Error{Errc::closed, "not run"});
  test::run_bounded(io, std::chrono::seconds(20),
                    [&] { return request(client, sent, back, c.take_least); });
  const yamux::Stats server_stats = server->stats();
  client->close();
  server->close();
  io.run_for(std::chrono::milliseconds(50));

  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(*back == sent);
  EXPECT_FALSE(server_error && server_error->code == Errc::protocol_violation)
      << server_error->message;
  EXPECT_LE(server_stats.peak_buffered, std::max(c.server_window, yamux::kInitialWindow));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, YamuxWindow,
    ::testing::Values(WindowCase{"LargerOnBothSides", 1u << 20, 1u << 20},
                      WindowCase{"LargerOnTheOpener", 1u << 20, yamux::kInitialWindow},
                      WindowCase{"LargerOnTheAcceptor", yamux::kInitialWindow, 1u << 20},
                      WindowCase{"SmallerThanTheInitial", 64u * 1024, 64u * 1024},
                      // More than the window can hold: a take must settle for what the peer
                      // can send before it hears of credit.
                      WindowCase{"TakenBeyondTheWindow", 1u << 20, 1u << 20, 8u << 20},
                      WindowCase{"TakenInSmallPieces", 64u * 1024, 64u * 1024, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadFrameCase {
  const char* name;
  std::array<std::uint8_t, yamux::kHeaderSize> frame;
};

// A session over TCP whose other end is a plain socket that the test writes and reads itself;
// a receive buffer for the peer is set before the handshake.
struct RawPeer {
  std::shared_ptr<yamux::Session> session;
  asio::ip::tcp::socket peer;
};

RawPeer session_with_raw_peer(asio::io_context& io, std::optional<int> peer_receive_buffer = {}) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(io);
  peer.open(asio::ip::tcp::v4());
  if (peer_receive_buffer)
    peer.set_option(asio::socket_base::receive_buffer_size(*peer_receive_buffer));
  peer.connect(acceptor.local_endpoint());
  auto session = yamux::Session::create(io.get_executor(),
                                        std::make_unique<TcpConduit>(acceptor.accept()), false);
  return {std::move(session), std::move(peer)};
}

class YamuxBadFrame : public ::testing::TestWithParam<BadFrameCase> {};

// A peer that breaks the protocol ends the session with a protocol error, and nothing else breaks.
TEST_P(YamuxBadFrame, EndsTheSessionWithAProtocolError) {
  asio::io_context io;
  auto [server, peer] = session_with_raw_peer(io);
  std::optional<Error> closed;
  server->start(nullptr, [&](const Error& e) { closed = e; });

  asio::write(peer, asio::buffer(GetParam().frame));
  for (int i = 0; i < 500 && !closed; ++i) io.run_for(std::chrono::milliseconds(10));

  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, Errc::protocol_violation) << closed->message;
  EXPECT_FALSE(server->alive());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, YamuxBadFrame,
    ::testing::Values(BadFrameCase{"UnknownType", {0, 7, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
                      BadFrameCase{"DataOnTheSessionId", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}},
                      BadFrameCase{"SynOfTheAcceptorsParity", {0, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}},
                      BadFrameCase{"DataBeyondTheWindow", {0, 0, 0, 1, 0, 0, 0, 1, 0, 4, 0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// A take hands over only whole payloads: a frame whose payload is still arriving stays in the
// stream until it is in, though the bytes before it could be taken already.
TEST(YamuxTake, LeavesAPayloadStillArrivingInTheStream) {
  asio::io_context io;
  auto [session, peer] = session_with_raw_peer(io);
  std::shared_ptr<yamux::Stream> stream;
  session->start([&](std::shared_ptr<yamux::Stream> s) { stream = std::move(s); }, nullptr);
  // Version 0, Data, flags, stream 1, length; then the payload.
  auto frame = [](std::uint8_t flags, std::string_view payload) {
    Bytes f = {0, 0, 0, flags, 0, 0, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
  };
  Bytes first = frame(yamux::syn, "aaaa");
  const Bytes second = frame(0, "bbbbcccc");
  first.insert(first.end(), second.begin(), second.end() - 4);  // "cccc" comes later
  asio::write(peer, asio::buffer(first));

  Result<Bytes> taken = tl::unexpected(Error{Errc::closed, "not run"});
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!stream) co_await test::sleep_for(std::chrono::milliseconds(1));
        taken = co_await take_to_end(*stream, 1);
        done = true;
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  asio::write(peer, asio::buffer(second.data() + second.size() - 4, 4));
  asio::write(peer, asio::buffer(frame(yamux::fin, "")));
  for (int i = 0; i < 200 && !done; ++i) io.run_for(std::chrono::milliseconds(10));

  ASSERT_TRUE(done);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(std::string(taken->begin(), taken->end()), "aaaabbbbcccc");
  stream->abort();
  peer.close();
  for (int i = 0; i < 200 && session->alive(); ++i) io.run_for(std::chrono::milliseconds(10));
}

// What was written stays "delivering" until the peer's transport has it: a peer that reads
// nothing keeps it so however long it waits, and reading all of it ends it.
TEST(YamuxDelivery, LastsUntilThePeerHasEveryByte) {
  asio::io_context io;
  auto [session, peer] = session_with_raw_peer(io, 4096);
  session->start(nullptr, nullptr);
  auto stream = *session->open();
  // Within the initial window, so no credit is needed, and far beyond the peer's buffer.
  const Bytes sent = pattern(200u * 1024);
  bool written = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        written = co_await stream->write(sent) && co_await stream->close_write();
      },
      asio::detached);
  for (int i = 0; i < 200 && !written; ++i) io.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(written);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(session->delivering()) << "the peer has read nothing";

  std::size_t received = 0;
  std::vector<std::uint8_t> buf(64 * 1024);
  peer.non_blocking(true);
  for (int i = 0; i < 500 && session->delivering(); ++i) {
    std::error_code ec;
    received += peer.read_some(asio::buffer(buf), ec);
    io.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(session->delivering());
  EXPECT_GE(received, sent.size());
  stream->abort();
  peer.close();
  for (int i = 0; i < 200 && session->alive(); ++i) io.run_for(std::chrono::milliseconds(10));
}

// A session that closes, or whose peer said it goes away, stays alive until the socket ends but
// takes no new stream: the swarm must not hand it a request.
TEST(YamuxSession, ClosingOrToldThePeerGoesItTakesNoNewStream) {
  for (const bool we_close : {true, false}) {
    SCOPED_TRACE(we_close ? "closed here" : "the peer goes away");
    asio::io_context io;
    auto [session, peer] = session_with_raw_peer(io);
    session->start(nullptr, nullptr);
    EXPECT_TRUE(session->accepts_streams());
    if (we_close) {
      session->close();
    } else {
      // Version 0, GoAway, no flags, stream 0, code 0 (normal).
      const std::uint8_t go_away[12] = {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      asio::write(peer, asio::buffer(go_away));
    }
    for (int i = 0; i < 100 && session->accepts_streams(); ++i)
      io.run_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(session->alive()) << "the peer's socket is still open";
    EXPECT_FALSE(session->accepts_streams());
    EXPECT_FALSE(session->open());
    peer.close();
    for (int i = 0; i < 300 && session->alive(); ++i) io.run_for(std::chrono::milliseconds(10));
  }
}

}  // namespace
}  // namespace p2p
