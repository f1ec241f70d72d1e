// How fast the network stack moves bytes on this machine: the Noise cipher alone, one Yamux
// stream over TCP + Noise on 127.0.0.1, and small request round trips through the swarm.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "p2p/multistream.hpp"
#include "p2p/noise.hpp"
#include "p2p/secure_channel.hpp"
#include "p2p/swarm.hpp"
#include "p2p/tcp.hpp"
#include "p2p/yamux.hpp"

using namespace p2p;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Both cipher states start from one key and step through their nonces together, so each frame has
// to be opened in the order it was sealed. That is why the loop pairs one encrypt with one
// decrypt.
static void cipher_only() {
  ensure_sodium();
  const Bytes key(32, 1);
  noise::CipherState tx(key), rx(key);
  const Bytes plain(noise::kMaxPlaintext, 7);
  Bytes ct, pt;
  const std::size_t frames = 4096;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < frames; ++i) {
    ct.clear();
    pt.clear();
    (void)tx.encrypt({}, plain, ct);
    (void)rx.decrypt({}, ct, pt);
  }
  // Counts the plaintext once per frame although each frame is both sealed and opened, so the
  // printed rate is for the two operations together.
  const double mib = frames * plain.size() / 1048576.0;
  std::printf("noise encrypt+decrypt: %.0f MiB/s\n", mib / seconds_since(start));
}

// Builds both ends of one connection: the client session is returned, the server session comes
// back through `server`. Each end's socket and session are bound to its own executor, which
// decides the thread it runs on.
static asio::awaitable<std::shared_ptr<yamux::Session>> connect_pair(
    asio::ip::tcp::acceptor& acc, std::shared_ptr<yamux::Session>& server,
    asio::any_io_executor server_ex, std::optional<asio::any_io_executor> sealing) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket cs(ex), ss(server_ex);
  const auto port = acc.local_endpoint().port();
  (void)co_await tcp_connect(cs, Multiaddr::from_ip_port("127.0.0.1", false, port));
  // Accepting after the connect has completed works because the acceptor is already listening: the
  // kernel finishes the TCP handshake and queues the connection until it is taken here.
  co_await acc.async_accept(ss, asio::use_awaitable);
  const Keypair ka = Keypair::generate(), kb = Keypair::generate();
  const auto sa = noise::DhKeypair::generate(), sb = noise::DhKeypair::generate();
  std::unique_ptr<Conduit> tc = std::make_unique<TcpConduit>(std::move(cs));
  std::unique_ptr<Conduit> ts = std::make_unique<TcpConduit>(std::move(ss));
  std::optional<Result<SecureChannel>> server_side;
  // The Noise handshake needs messages from both sides, so the responder runs as a coroutine of
  // its own; awaiting it here first would wait forever for an initiator not yet started.
  asio::co_spawn(
      server_ex,
      [&]() -> asio::awaitable<void> {
        server_side = co_await secure(std::move(ts), noise::Role::responder, kb, sb);
      },
      asio::detached);
  auto client_side = co_await secure(std::move(tc), noise::Role::initiator, ka, sa);
  // Has to come before the conduit is moved into its session. A refusal is only reported, and the
  // run goes on with unspread sealing.
  if (sealing && !client_side->conduit->spread_cipher(*sealing))
    std::printf("the cipher cannot be spread: sealing stays on the sending thread\n");
  asio::steady_timer t(ex);
  while (!server_side) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  // The window the sync gives the streams its answers come on.
  yamux::Config config;
  // Room for sixteen of the 1 MiB blocks that one_stream writes; both ends get the same setting.
  config.window = config.opened_window = 16u * 1024 * 1024;
  server = yamux::Session::create(server_ex, std::move((*server_side)->conduit), false, config);
  co_return yamux::Session::create(ex, std::move(client_side->conduit), true, config);
}

// The sending end seals on `lanes` helper threads beside its own where lanes > 0, as a serving
// node does.
static void one_stream(bool two_threads, int lanes = 0) {
  // Outlives the contexts: the conduit's lanes hold strands on it until the sessions go.
  std::optional<asio::thread_pool> helpers;
  if (lanes > 0) helpers.emplace(lanes);
  asio::io_context io;
  asio::io_context other;
  // Keeps other.run() from returning while nothing is queued yet; without it the thread could end
  // before the server side is given any work.
  auto other_work = asio::make_work_guard(other);
  std::thread other_thread([&] { other.run(); });
  // Port 0 lets the system pick a free port, which connect_pair reads back from the acceptor.
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  constexpr std::size_t total = 512u << 20;
  double secs = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::shared_ptr<yamux::Session> server;
        // With one thread both ends share `io` and take turns on it; `other` then merely idles.
        const asio::any_io_executor server_ex =
            two_threads ? other.get_executor() : asio::any_io_executor(io.get_executor());
        std::optional<asio::any_io_executor> sealing;
        if (helpers) sealing = helpers->get_executor();
        auto client = co_await connect_pair(acc, server, server_ex, sealing);
        std::atomic<std::size_t> got{0};
        auto ex = co_await asio::this_coro::executor;
        server->start(
            [&, server_ex](std::shared_ptr<yamux::Stream> s) {
              asio::co_spawn(
                  server_ex,
                  [&, s]() -> asio::awaitable<void> {
                    std::vector<std::uint8_t> buf(256 * 1024);
                    for (;;) {
                      auto n = co_await s->read_some(buf);
                      if (!n || *n == 0) break;
                      // Atomic because with two threads the reader adds here while the sending
                      // coroutine polls the count from another thread.
                      got.fetch_add(*n);
                    }
                  },
                  asio::detached);
            },
            nullptr);
        client->start(nullptr, nullptr);
        auto s = *client->open();
        const Bytes block(1 << 20, 3);
        const auto start = Clock::now();
        for (std::size_t sent = 0; sent < total; sent += block.size())
          (void)co_await s->write(block);
        (void)co_await s->close_write();
        asio::steady_timer t(ex);
        // The time runs until the reader has counted every byte: a finished write may leave data
        // in buffers or in flight. Polling adds about a millisecond at most, little against 512
        // MiB.
        while (got < total) {
          t.expires_after(std::chrono::milliseconds(1));
          co_await t.async_wait(asio::use_awaitable);
        }
        secs = seconds_since(start);
        client->close();
        // Closed on the server's own executor, since that is where the session runs; the captured
        // copy keeps the session alive after this coroutine's own pointer is gone.
        asio::post(server_ex, [server] { server->close(); });
        io.stop();
      },
      asio::detached);
  // Normally io.stop() ends this early; two minutes is the limit for a stalled transfer.
  io.run_for(std::chrono::seconds(120));
  other_work.reset();
  other.stop();
  // The thread uses `other`, so it must have ended before that context is destroyed, and
  // destroying a std::thread still joinable would terminate the program.
  other_thread.join();
  std::printf("one yamux stream over noise on loopback, %s%s: %.0f MiB/s\n",
              two_threads ? "each end on a thread of its own" : "both ends on one thread",
              lanes > 0 ? ", sealing spread over helpers" : "", total / 1048576.0 / secs);
}

// Both swarms run on one io_context driven by one thread, so the coroutines share `trips`, `secs`
// and `stop` without locks.
static void round_trips() {
  asio::io_context io;
  SwarmConfig c;
  c.protocol = "/bench/echo/1.0.0";
  auto a = std::move(*Swarm::create(io.get_executor(), Keypair::generate(), c));
  auto b = std::move(*Swarm::create(io.get_executor(), Keypair::generate(), c));
  (void)b->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  a->add_address(b->local_peer_id(), b->listen_addresses().at(0));
  // Nagle's algorithm stays on, so each trip can wait out the peer's delayed ACK: the trips are
  // counted within a time, not run to a number.
  constexpr auto kFor = std::chrono::seconds(5);
  int trips = 0;
  double secs = 0;
  bool stop = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!stop) {
          auto ev = co_await b->next_event();
          if (auto* r = std::get_if<event::InboundRequest>(&ev))
            (void)b->send_response(std::move(r->channel), Bytes{'o', 'k'});
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto start = Clock::now();
        // Checked only between trips, so the last one may finish past the limit; `secs` is taken
        // afterwards and includes it. Whatever connecting the first request needs is counted too.
        while (Clock::now() - start < kFor) {
          a->send_request(b->local_peer_id(),
                          Bytes{'"', 'G', 'e', 't', 'I', 'n', 'd', 'e', 'x', '"'});
          // One request is outstanding at a time. Other events are skipped until an answer or a
          // failure arrives, so a failed request does not hold up the loop.
          for (;;) {
            auto ev = co_await a->next_event();
            if (std::holds_alternative<event::Response>(ev) ||
                std::holds_alternative<event::OutboundFailure>(ev))
              break;
          }
          ++trips;
        }
        secs = seconds_since(start);
        stop = true;
        io.stop();
      },
      asio::detached);
  // The extra 30 s leave the last trip time to end; io.stop() normally returns sooner.
  io.run_for(kFor + std::chrono::seconds(30));
  if (trips == 0) {
    std::printf("request round trip (10-byte request, one stream each): none completed\n");
    return;
  }
  // Mean time per trip: 125 trips in 5 s would print 40000.0 us.
  std::printf("request round trip (10-byte request, one stream each): %.1f us (%d trips)\n",
              secs / trips * 1e6, trips);
}

int main() {
  cipher_only();
  // The three runs differ by one step each: a shared thread, then a thread per end, then four
  // sealing helpers added.
  one_stream(false);
  one_stream(true);
  one_stream(true, 4);
  round_trips();
}
