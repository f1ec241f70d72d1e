/*
 * Puts two swarms under load on an io_context run by three threads, with three more on a second
 * context that can take over the sealing of frames. One swarm answers each request by growing it
 * and adding an end mark, while the other sends all its requests at once and checks every answer.
 * Once the threads run, the swarms are used only on their own executors; the main thread talks to
 * them through posted work, promises and atomics.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "p2p/swarm.hpp"
#include "support/async_test.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

// Two swarms on an io_context run by several threads: each swarm's work stays on its strand.
// With `answer_bytes` large and `beside` set, the answers' Noise frames are sealed on the other
// context's threads while the strands send them.
void many_requests(int requests, std::size_t answer_bytes, bool beside) {
  asio::io_context io, helpers;
  SwarmConfig c;
  c.protocol = "/test/echo/1.0.0";
  // The reply is one byte longer than answer_bytes, and with answer_bytes at 0 it is the request
  // plus that byte: at most 159 + 1 for 60 requests. The margin covers both.
  c.max_response_bytes = answer_bytes + 1024;
  if (beside) c.beside = helpers.get_executor();
  auto a = std::move(*Swarm::create(io.get_executor(), Keypair::generate(), c));
  auto b = std::move(*Swarm::create(io.get_executor(), Keypair::generate(), c));
  std::promise<Multiaddr> listening;
  // Only queued here; it runs once the threads below start, and the promise hands the chosen
  // address to the main thread.
  asio::post(b->executor(), [&] {
    EXPECT_TRUE(b->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
    listening.set_value(b->listen_addresses().at(0));
  });
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, received{0};

  asio::co_spawn(
      b->executor(),
      [&]() -> asio::awaitable<void> {
        while (!stop) {
          auto ev = b->poll_event();
          if (!ev) {
            co_await test::sleep_for(1ms);
            continue;
          }
          if (auto* r = std::get_if<event::InboundRequest>(&*ev)) {
            Bytes reply = std::any_cast<const Bytes&>(r->request);
            // Repeats the request's first byte up to the wanted size, so the receiver can check a
            // large answer without keeping a copy. Requests must not be empty, as front() is read.
            reply.resize(std::max(reply.size(), answer_bytes), reply.front());
            reply.push_back('!');
            if (b->send_response(std::move(r->channel), std::move(reply))) ++answered;
          }
        }
      },
      asio::detached);

  std::vector<std::thread> threads;
  // Without the guards, run() would return as soon as a context had nothing to do, and its threads
  // would be gone.
  auto guard = asio::make_work_guard(io);
  auto helpers_guard = asio::make_work_guard(helpers);
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { helpers.run(); });
  // Blocks until b listens, so it has to come after the threads were started.
  const Multiaddr addr = listening.get_future().get();
  const PeerId target = b->local_peer_id();

  std::promise<void> done;
  asio::co_spawn(
      a->executor(),
      [&]() -> asio::awaitable<void> {
        a->add_address(target, addr);
        // Request i is 100 + i bytes of value i, and all are sent before the first event is
        // polled, so they overlap.
        for (int i = 0; i < requests; ++i)
          a->send_request(target, Bytes(100 + i, static_cast<std::uint8_t>(i)));
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (received < requests && std::chrono::steady_clock::now() < until) {
          auto ev = a->poll_event();
          if (!ev) {
            co_await test::sleep_for(1ms);
            continue;
          }
          if (auto* r = std::get_if<event::Response>(&*ev)) {
            const auto& bytes = std::any_cast<const Bytes&>(r->response);
            EXPECT_EQ(bytes.back(), '!');
            EXPECT_GE(bytes.size(), answer_bytes + 1);
            EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end() - 1,
                                    [&](std::uint8_t x) { return x == bytes.front(); }));
            ++received;
          }
          EXPECT_FALSE(std::holds_alternative<event::OutboundFailure>(*ev));
        }
        done.set_value();
      },
      asio::detached);
  // The loop above gives up after 30 s and still sets the promise, so missing answers normally
  // show in the counters below and not as a timeout here.
  EXPECT_EQ(done.get_future().wait_for(40s), std::future_status::ready);
  stop = true;
  // Each swarm is destroyed on its own executor, where its other work runs. The flag is set first:
  // b's loop can pause only in its sleep and checks the flag before it touches b again.
  asio::post(a->executor(), [&] { a.reset(); });
  asio::post(b->executor(), [&] { b.reset(); });
  // Gives the posted resets time to run before the contexts are stopped, which would leave them in
  // the queue.
  std::this_thread::sleep_for(100ms);
  guard.reset();
  helpers_guard.reset();
  io.stop();
  helpers.stop();
  for (auto& t : threads) t.join();
  EXPECT_EQ(received.load(), requests);
  EXPECT_EQ(answered.load(), requests);
}

TEST(SwarmThreads, ManyConcurrentRequestsOnAMultiThreadedContext) { many_requests(60, 0, false); }

// 3u << 20 is 3 MiB per answer, 36 MiB over the twelve requests.
TEST(SwarmThreads, LargeAnswersWithTheCipherBesideTheStrands) { many_requests(12, 3u << 20, true); }

}  // namespace
}  // namespace p2p
