#include "threadpool.hpp"

#include <pthread.h>

#include <chrono>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "log_targets.hpp"
#include "logging/log.hpp"

namespace dravo {
namespace {

std::atomic<bool> g_refuse_starts{false};
// Set in a child made by fork(): it has none of the parent's workers, so the next push starts
// the permanent ones again.
std::atomic<bool> g_respawn_after_fork{false};
TaskQueue* g_queue = nullptr;

void perform_work(bool permanent);

void spawn_new_thread(bool permanent) {
  PoolCounters& c = threadpool_counters();
  std::uint64_t n = c.spawn_counter.fetch_add(1, std::memory_order_seq_cst);
  c.total_thread_count.fetch_add(1, std::memory_order_seq_cst);
  try {
    if (g_refuse_starts.load(std::memory_order_seq_cst))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread t([permanent, n] {
      std::string name = "dravo-io-" + std::to_string(n);
      if (name.size() > 15) name.resize(15);
      pthread_setname_np(pthread_self(), name.c_str());
      perform_work(permanent);
    });
    t.detach();
  } catch (const std::system_error& e) {
    // The count was raised before asking; give it back so refusals cannot cap the pool for good.
    c.total_thread_count.fetch_sub(1, std::memory_order_seq_cst);
    c.spawning.store(false, std::memory_order_seq_cst);
    bool expected = false;
    if (c.warned.compare_exchange_strong(expected, true, std::memory_order_seq_cst))
      LOG_WARN(
          kThreadpoolLog, "Failed to dynamically increase the threadpool size: {}.",
          fmt::format("Os {{ code: {}, message: \"{}\" }}", e.code().value(), e.code().message()));
  }
}

// Runs in the child right after fork(), where only the forking thread exists. The parent's
// queued tasks and workers are not the child's; the queue's lock may have been held by a worker
// that does not exist here, so the queue is rebuilt in place (the old tasks are leaked).
void reset_pool_in_child() {
  if (g_queue != nullptr) new (g_queue) TaskQueue();
  PoolCounters& c = threadpool_counters();
  c.total_thread_count.store(0, std::memory_order_seq_cst);
  c.waiting_thread_count.store(0, std::memory_order_seq_cst);
  c.spawning.store(false, std::memory_order_seq_cst);
  g_respawn_after_fork.store(true, std::memory_order_seq_cst);
}

TaskQueue* threadpool_init() {
  auto* q = new TaskQueue();  // leaked: detached workers use it until the process ends
  g_queue = q;
  (void)threadpool_counters();
  ::pthread_atfork(nullptr, nullptr, reset_pool_in_child);
  for (std::uint64_t i = 0; i < kPermanentWorkers; ++i) spawn_new_thread(true);
  return q;
}

std::unique_ptr<PoolTask> pop_front(TaskQueue& q) {
  if (q.tasks.empty()) return nullptr;
  auto t = std::move(q.tasks.front());
  q.tasks.pop_front();
  return t;
}

void perform_work(bool permanent) {
  PoolCounters& c = threadpool_counters();
  c.spawning.store(false, std::memory_order_seq_cst);
  // Blocks until the initialisation that started this worker has published the queue.
  TaskQueue& q = threadpool_queue_get();
  std::uint64_t tasks_run = 0;
  std::uint64_t overshoots = 0;
  for (;;) {
    std::unique_ptr<PoolTask> task;
    {
      std::unique_lock lk(q.mu);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (q.tasks.empty()) {
        c.waiting_thread_count.fetch_add(1, std::memory_order_seq_cst);
        auto st = q.cv.wait_until(lk, deadline);
        c.waiting_thread_count.fetch_sub(1, std::memory_order_seq_cst);
        if (st == std::cv_status::timeout) break;
      }
      task = pop_front(q);
    }
    if (task) {
      task->run();
      task.reset();
      ++tasks_run;
      for (;;) {
        {
          std::lock_guard lk(q.mu);
          task = pop_front(q);
        }
        if (!task) break;
        task->run();
        task.reset();
        ++tasks_run;
      }
    }
    if (c.waiting_thread_count.load(std::memory_order_seq_cst) >= 8)
      ++overshoots;
    else
      overshoots = 0;
    if (worker_should_leave(permanent, tasks_run, overshoots)) {
      c.total_thread_count.fetch_sub(1, std::memory_order_seq_cst);
      return;
    }
  }
}

}  // namespace

PoolCounters& threadpool_counters() {
  static PoolCounters* c = new PoolCounters();  // leaked on purpose, see the header
  return *c;
}

TaskQueue& threadpool_queue_get() {
  static TaskQueue* q = threadpool_init();
  return *q;
}

void threadpool_push(std::unique_ptr<PoolTask> task) {
  TaskQueue& q = threadpool_queue_get();
  if (g_respawn_after_fork.exchange(false, std::memory_order_seq_cst)) {
    for (std::uint64_t i = 0; i < kPermanentWorkers; ++i) spawn_new_thread(true);
  }
  std::size_t depth;
  {
    std::lock_guard lk(q.mu);
    q.tasks.push_back(std::move(task));
    depth = q.tasks.size();
  }
  // One task needs one worker: waking them all on every push cost each log write a herd of
  // wake-ups that compete with the writers for the cores.
  q.cv.notify_one();
  PoolCounters& c = threadpool_counters();
  if (pool_should_grow(depth, c.total_thread_count.load(std::memory_order_seq_cst),
                       c.waiting_thread_count.load(std::memory_order_seq_cst))) {
    bool expected = false;
    if (c.spawning.compare_exchange_strong(expected, true, std::memory_order_seq_cst))
      spawn_new_thread(false);
  }
}

void threadpool_refuse_thread_starts_for_test(bool refuse) {
  g_refuse_starts.store(refuse, std::memory_order_seq_cst);
}

}  // namespace dravo
