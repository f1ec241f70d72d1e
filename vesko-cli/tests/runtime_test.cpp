#include "cli/runtime.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>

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
  std::atomic<bool>* destroyed;
  ~Witness() { destroyed->store(true); }
};

TEST(Runtime, BlockOnAwaitsWorkAndShutdownDropsSpawnedTasks) {
  EnvVar v("VESKO_WORKER_THREADS", "2");
  auto rt = Runtime::build();
  ASSERT_TRUE(rt.has_value()) << rt.error();
  EXPECT_EQ((*rt)->worker_count(), 2u);
  asio::io_context& io = (*rt)->io_context();

  std::atomic<bool> started{false}, destroyed{false};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Witness w{&destroyed};
        started = true;
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);
      },
      asio::detached);

  // The main thread waits for a timer that fires on a worker thread.
  int got = (*rt)->block_on([&]() -> asio::awaitable<int> {
    asio::steady_timer t(io, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    co_return 42;
  }());
  EXPECT_EQ(got, 42);
  for (int i = 0; i < 500 && !started; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(started);
  EXPECT_FALSE(destroyed);
  (*rt)->shutdown();
  EXPECT_TRUE(destroyed);
  (*rt)->shutdown();  // idempotent
}

}  // namespace
}  // namespace vesko::cli
