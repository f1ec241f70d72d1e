#include "cli/runtime.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <string>

namespace vesko::cli {
namespace {

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Runtime, WorkerCountFromEnvironment) {
  std::size_t processors;
  {
    EnvVar v("VESKO_WORKER_THREADS", nullptr);
    processors = Runtime::worker_count_from_env();
  }
  ASSERT_GE(processors, 1u);
  struct Case {
    const char* value;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"3", 3},
      {"1", 1},
      {"0", processors},
      {"", processors},
      {"abc", processors},
      {"-1", processors},
      {"+2", processors},
      {" 2", processors},
      {"2x", processors},
      {"1024", 1024},
      {"99999", 1024},
      {"99999999999999999999999", 1024},
  };
  for (const auto& c : cases) {
    EnvVar v("VESKO_WORKER_THREADS", c.value);
    EXPECT_EQ(Runtime::worker_count_from_env(), c.expected) << c.value;
  }
}

// A frame whose destruction is observable: shutdown must release spawned tasks.
struct Witness {
  std::atomic<int>* destroyed;
  ~Witness() { ++*destroyed; }
};

// With one worker the network task shares it; with more it has one of its own. Either way the
// main thread waits on the workers, and shutdown drops the tasks of both contexts, also those
// that hold the other context's strands.
TEST(Runtime, BlockOnAwaitsWorkAndShutdownDropsSpawnedTasks) {
  for (const std::size_t workers : {1u, 2u, 3u}) {
    SCOPED_TRACE(workers);
    EnvVar v("VESKO_WORKER_THREADS", std::to_string(workers).c_str());
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.has_value()) << rt.error();
    EXPECT_EQ((*rt)->worker_count(), workers);
    asio::io_context& io = (*rt)->io_context();
    asio::io_context& net = (*rt)->network_context();
    EXPECT_EQ(&io == &net, workers == 1);

    std::atomic<int> started{0}, destroyed{0};
    const auto forever = [&](asio::io_context& other) -> asio::awaitable<void> {
      Witness w{&destroyed};
      auto across = asio::make_strand(other);
      ++started;
      asio::steady_timer t(across, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(io, forever(net), asio::detached);
    asio::co_spawn(net, forever(io), asio::detached);

    // The main thread waits for a timer that fires on a worker thread.
    int got = (*rt)->block_on([&]() -> asio::awaitable<int> {
      asio::steady_timer t(net, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
      co_return 42;
    }());
    EXPECT_EQ(got, 42);
    for (int i = 0; i < 500 && started < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(started, 2);
    EXPECT_EQ(destroyed, 0);
    (*rt)->shutdown();
    EXPECT_EQ(destroyed, 2);
    (*rt)->shutdown();  // idempotent
  }
}

}  // namespace
}  // namespace vesko::cli
