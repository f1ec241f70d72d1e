// The asynchronous runtime: N worker threads for spawned tasks (the network task and the network
// stack's tasks). Command code never runs on the workers: it runs on the main thread, which waits
// for asynchronous work through `block_on`.
//
// With two workers or more, one of them carries the network task alone (its sockets, the cipher,
// the stream multiplexing, all on one strand) and the others the work handed beside it (encoding,
// decoding, chunk reads). A strand whose every step can wake another thread spends more on the
// wake-ups than on the steps; kept on one thread, its continuations queue where they run.
//
// N is VESKO_WORKER_THREADS when that is a positive decimal (at most kMaxWorkerThreads: the
// workers only carry network tasks, and thousands of threads would exhaust the machine before
// any command ran), else the number of processors this process may run on.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

namespace vesko::cli {

inline constexpr std::size_t kMaxWorkerThreads = 1024;

class Runtime {
 public:
  // The error is the description of what the system refused.
  static tl::expected<std::unique_ptr<Runtime>, std::string> build();
  static std::size_t worker_count_from_env();

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The context of the work beside the network task; spawn long-lived tasks here.
  asio::io_context& io_context() { return *io_; }
  // The context of the network task: a worker of its own, or io_context() with one worker.
  asio::io_context& network_context() { return net_ ? *net_ : *io_; }
  std::size_t worker_count() const { return workers_.size(); }

  // Runs `task` on the calling thread (its own context, not the workers') until it completes.
  // The task may await work that runs on the workers. Rethrows nothing: a task that lets an
  // exception escape is an internal fault.
  template <class T>
  T block_on(asio::awaitable<T> task);

  // Stops the workers, joins them, then destroys the context so that every task still spawned
  // on it is dropped (its frame and what it owns released) before this returns. Idempotent.
  void shutdown();

 private:
  Runtime() = default;
  void start_worker(asio::io_context& io);

  // A context whose pending work can be dropped before it is destroyed: each context's work may
  // hold the other's executors, so both drop theirs before either goes.
  struct Context : asio::io_context {
    using asio::execution_context::shutdown;
    using asio::io_context::io_context;
  };
  std::unique_ptr<Context> io_, net_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_, net_guard_;
  std::vector<std::thread> workers_;
};

[[noreturn]] void internal_fault(std::exception_ptr e);

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
  asio::io_context local;
  std::optional<T> result;
  asio::co_spawn(local, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) internal_fault(e);
    result.emplace(std::move(value));
  });
  local.run();
  return std::move(*result);
}

template <>
inline void Runtime::block_on(asio::awaitable<void> task) {
  asio::io_context local;
  asio::co_spawn(local, std::move(task), [&](std::exception_ptr e) {
    if (e) internal_fault(e);
  });
  local.run();
}

}  // namespace vesko::cli
