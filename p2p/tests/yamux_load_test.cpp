/*
 * Moves a large amount of data through 100 yamux streams on one encrypted loopback connection and
 * checks order, completeness and buffering. Client and server build the same layers from opposite
 * ends: TCP, negotiation of Noise, the secure channel, negotiation of yamux, then the session. The
 * client fills each stream with stamped blocks and the server checks the stamps as it reads. Each
 * side runs on its own strand of a context served by two threads, and the results meet in a shared
 * set of atomics that the main thread watches.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstring>
#include <thread>

#include "p2p/multistream.hpp"
#include "p2p/secure_channel.hpp"
#include "p2p/tcp.hpp"
#include "p2p/yamux.hpp"

namespace p2p {
namespace {

constexpr std::size_t kStreams = 100;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented copies are several times slower; 32 windows per stream still keep every
// window cycling many times over.
constexpr std::size_t kBytesPerStream = 8u << 20;
#else
// 100 streams of 64 MiB are 6.25 GiB in all, or 1024 blocks per stream.
constexpr std::size_t kBytesPerStream = 64u << 20;
#endif
constexpr std::size_t kBlock = 64 * 1024;

// Every block starts with the stream index and the block number, so loss or reordering shows.
void stamp(std::uint8_t* block, std::uint32_t stream, std::uint32_t index) {
  std::memcpy(block, &stream, 4);
  std::memcpy(block + 4, &index, 4);
}

// Written from both strands and read by the main thread while they run, hence the atomics. It
// lives in the test body, and the coroutines hold references to it.
struct Shared {
  std::atomic<std::size_t> received_streams{0};
  std::atomic<std::size_t> written_streams{0};
  std::atomic<bool> corrupt{false};
  std::atomic<std::uint32_t> server_peak{0};
  std::atomic<bool> server_broke{false};
  std::atomic<bool> failed{false};
};

// Reads one stream to its end and answers with its own FIN. The stamps are checked by position in
// the stream, since reads need not line up with blocks.
asio::awaitable<void> drain(std::shared_ptr<yamux::Stream> s,
                            std::shared_ptr<yamux::Session> session, Shared& sh) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t offset = 0;
  // Stands for "not known yet"; the first stamp read decides which stream this is, and later ones
  // must agree.
  std::uint32_t stream_index = UINT32_MAX;
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n) {
      sh.failed = true;
      co_return;
    }
    if (*n == 0) break;
    // Check the stamps whose first byte falls in this read (only when the stamp is whole here).
    for (std::size_t at = (offset + kBlock - 1) / kBlock * kBlock; at + 8 <= offset + *n;
         at += kBlock) {
      // With offset 100'000 the first block start is 131'072, so the index must be 2. The copy
      // avoids reading an integer from an unaligned address.
      std::uint32_t id, index;
      std::memcpy(&id, buf.data() + (at - offset), 4);
      std::memcpy(&index, buf.data() + (at - offset) + 4, 4);
      if (stream_index == UINT32_MAX) stream_index = id;
      if (id != stream_index || index != at / kBlock) sh.corrupt = true;
    }
    offset += *n;
  }
  // An early FIN gives no read error, so a short stream is caught only by its total.
  if (offset != kBytesPerStream) sh.corrupt = true;
  // A separate load and store are enough here: the drains all run on the server's strand, so no
  // two update the peak at once.
  sh.server_peak = std::max(sh.server_peak.load(), session->stats().peak_buffered);
  (void)co_await s->close_write();
  ++sh.received_streams;
}

asio::awaitable<void> server(asio::ip::tcp::acceptor& acceptor, Shared& sh) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  co_await acceptor.async_accept(socket, asio::use_awaitable);
  std::unique_ptr<Conduit> tcp = std::make_unique<TcpConduit>(std::move(socket));
  const std::vector<std::string> noise{"/noise"}, muxer{"/yamux/1.0.0"};
  // The two ends must take these steps in the same order. An early return leaves the stream
  // counters short, which the test reports when its time is up.
  if (!co_await mss::accept(*tcp, noise)) co_return;
  const Keypair id = Keypair::generate();
  auto sec =
      co_await secure(std::move(tcp), noise::Role::responder, id, noise::DhKeypair::generate());
  if (!sec) co_return;
  std::unique_ptr<Conduit> channel = std::move(sec->conduit);
  if (!co_await mss::accept(*channel, muxer)) co_return;
  auto session = yamux::Session::create(ex, std::move(channel), false);
  // The callback is handed to the session, so a strong pointer in it would make the session own
  // itself. Each drain takes a strong one for as long as it reads.
  std::weak_ptr<yamux::Session> weak = session;
  session->start(
      [ex, weak, &sh](std::shared_ptr<yamux::Stream> s) {
        asio::co_spawn(ex, drain(std::move(s), weak.lock(), sh), asio::detached);
      },
      [&sh](const Error& e) {
        // Other errors, such as the connection ending when the client closes, do not count against
        // the server.
        if (e.code == Errc::protocol_violation) sh.server_broke = true;
      });
}

asio::awaitable<void> fill(std::shared_ptr<yamux::Stream> s, std::uint32_t index, Shared& sh) {
  // Four blocks, 256 KiB, go out per write, so the total must be a multiple of that. Only the
  // stamps change between writes; the filler stays.
  std::vector<std::uint8_t> block(kBlock * 4, 0x5a);
  for (std::size_t sent = 0; sent < kBytesPerStream; sent += block.size()) {
    // In the second write `sent` is 262'144, so its blocks get the numbers 4 to 7.
    for (std::size_t b = 0; b < 4; ++b)
      stamp(block.data() + b * kBlock, index, static_cast<std::uint32_t>(sent / kBlock + b));
    if (!co_await s->write(block)) {
      sh.failed = true;
      co_return;
    }
  }
  (void)co_await s->close_write();
  // The server closes its side only after reading everything, so a clean end here means that the
  // whole stream was taken in, not merely written.
  std::uint8_t tail[16];
  auto n = co_await s->read_some(tail);  // wait for the other side's FIN
  if (!n || *n != 0) sh.failed = true;
  ++sh.written_streams;
}

// The dialing counterpart of server(). The session goes into the caller's pointer, because the
// test has to close it after this coroutine has returned.
asio::awaitable<void> client(std::uint16_t port, Shared& sh,
                             std::shared_ptr<yamux::Session>& keep) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  if (!co_await tcp_connect(socket, Multiaddr::from_ip_port("127.0.0.1", false, port))) co_return;
  std::unique_ptr<Conduit> tcp = std::make_unique<TcpConduit>(std::move(socket));
  if (!co_await mss::select(*tcp, "/noise")) co_return;
  const Keypair id = Keypair::generate();
  auto sec =
      co_await secure(std::move(tcp), noise::Role::initiator, id, noise::DhKeypair::generate());
  if (!sec) co_return;
  std::unique_ptr<Conduit> channel = std::move(sec->conduit);
  if (!co_await mss::select(*channel, "/yamux/1.0.0")) co_return;
  keep = yamux::Session::create(ex, std::move(channel), true);
  keep->start(nullptr, nullptr);
  // The loop index becomes the stamp of the stream. The fills are started without waiting, so the
  // streams compete for the connection.
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    auto s = keep->open();
    if (!s) {
      sh.failed = true;
      co_return;
    }
    asio::co_spawn(ex, fill(*s, i, sh), asio::detached);
  }
}

TEST(YamuxLoad, HundredConcurrentStreamsEachMove64MiBWithinTheirWindows) {
  asio::io_context io;
  auto server_strand = asio::make_strand(io);
  auto client_strand = asio::make_strand(io);
  asio::ip::tcp::acceptor acceptor(server_strand, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  Shared sh;
  std::shared_ptr<yamux::Session> client_session;
  asio::co_spawn(server_strand, server(acceptor, sh), asio::detached);
  asio::co_spawn(client_strand, client(port, sh, client_session), asio::detached);

  // Keeps the second thread's run() from returning in a moment without ready work.
  auto work = asio::make_work_guard(io);
  std::thread second([&] { io.run(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  // The main thread serves the context as well, in slices of 50 ms, and looks at the counters in
  // between; a failure ends the wait early.
  while (std::chrono::steady_clock::now() < until && !sh.failed &&
         (sh.received_streams < kStreams || sh.written_streams < kStreams))
    io.run_for(std::chrono::milliseconds(50));
  // Closed on the client's strand, where the session is used. The pointer is still null if the
  // setup did not get that far.
  asio::post(client_strand, [&] {
    if (client_session) client_session->close();
  });
  io.run_for(std::chrono::milliseconds(100));
  work.reset();
  io.stop();
  second.join();

  EXPECT_FALSE(sh.failed);
  EXPECT_FALSE(sh.corrupt);
  EXPECT_FALSE(sh.server_broke);
  EXPECT_EQ(sh.received_streams.load(), kStreams);
  EXPECT_EQ(sh.written_streams.load(), kStreams);
  // The receiver may not buffer more than the initial window, even with all the streams busy. The
  // check for more than zero shows that the peak was really measured.
  EXPECT_LE(sh.server_peak.load(), yamux::kInitialWindow);
  EXPECT_GT(sh.server_peak.load(), 0u);
}

}  // namespace
}  // namespace p2p
