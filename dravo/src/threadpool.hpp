// The process-wide IO pool: background file work (buffer writes, "db" truncation, segment header
// reads at start) runs here so page writers never wait for the disk unless they ask to.
//
// Ownership: one task queue and one set of worker threads per process, built on first use and
// never torn down (workers are detached and may still run during exit, so nothing here is ever
// destroyed). Any thread may spawn. Tasks run outside the queue lock, in parallel, and must not
// throw.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace dravo {

// Value of a task that produces nothing.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mu;  // guards filled and item
  std::condition_variable cv;
  bool filled = false;
  std::optional<T> item;

  void finish(std::optional<T> value) {
    {
      std::lock_guard lk(mu);
      filled = true;
      item = std::move(value);
    }
    cv.notify_all();
  }
};

}  // namespace detail

template <class T>
class OneShot;

// The filling side of a completion handle. Dropping it unfilled releases the waiters with no
// value, so a task that never ran cannot leave anyone blocked.
template <class T>
class OneShotFiller {
 public:
  OneShotFiller() = default;
  explicit OneShotFiller(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotFiller(OneShotFiller&&) noexcept = default;
  OneShotFiller& operator=(OneShotFiller&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  OneShotFiller(const OneShotFiller&) = delete;
  OneShotFiller& operator=(const OneShotFiller&) = delete;
  ~OneShotFiller() { release(); }

  // Consumes the filler: a handle is filled once.
  void fill(T value) && {
    auto s = std::move(state_);
    if (s) s->finish(std::move(value));
  }

 private:
  void release() {
    auto s = std::move(state_);
    if (s) s->finish(std::nullopt);
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

// The waiting side. Dropping it without waiting is allowed; the task still runs.
template <class T>
class OneShot {
 public:
  OneShot() = default;
  explicit OneShot(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  // Blocks without a time limit until filled; nothing when the filler went away without a value.
  std::optional<T> wait() && {
    auto s = std::move(state_);
    if (!s) return std::nullopt;
    std::unique_lock lk(s->mu);
    s->cv.wait(lk, [&] { return s->filled; });
    return std::exchange(s->item, std::nullopt);
  }

  // Filled already (with or without a value); does not consume the handle.
  bool is_filled() const {
    if (!state_) return true;
    std::lock_guard lk(state_->mu);
    return state_->filled;
  }

  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotFiller<T>, OneShot<T>> oneshot_pair() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotFiller<T>(s), OneShot<T>(s)};
}

// One queued piece of work, run exactly once on a pool thread and destroyed right after.
class PoolTask {
 public:
  virtual ~PoolTask() = default;
  virtual void run() = 0;
};

namespace detail {

template <class F, class T>
class PoolTaskImpl final : public PoolTask {
 public:
  PoolTaskImpl(F f, OneShotFiller<T> filler) : f_(std::move(f)), filler_(std::move(filler)) {}
  void run() override {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f_();
      std::move(filler_).fill(Unit{});
    } else {
      std::move(filler_).fill(f_());
    }
  }

 private:
  F f_;
  OneShotFiller<T> filler_;
};

template <class F>
using SpawnResult =
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, Unit, std::invoke_result_t<F&>>;

}  // namespace detail

struct TaskQueue {
  std::mutex mu;  // guards tasks
  std::condition_variable cv;
  std::deque<std::unique_ptr<PoolTask>> tasks;
};

// Counters of the pool, all sequentially consistent; read without the queue lock, so the growth
// and leave rules work on possibly stale values.
struct PoolCounters {
  std::atomic<std::uint64_t> spawn_counter{0};
  std::atomic<std::uint64_t> total_thread_count{0};
  std::atomic<std::uint64_t> waiting_thread_count{0};
  std::atomic<bool> spawning{false};
  std::atomic<bool> warned{false};
};

inline constexpr std::uint64_t kPermanentWorkers = 7;
inline constexpr std::uint64_t kMaxThreads = 128;

// The process-wide queue; the first access starts the seven permanent workers.
TaskQueue& threadpool_queue_get();
PoolCounters& threadpool_counters();

// Growth rule, applied after a push that left `depth` tasks queued (the caller still has to win
// the `spawning` flag).
constexpr bool pool_should_grow(std::uint64_t depth, std::uint64_t total, std::uint64_t waiting) {
  return depth > kPermanentWorkers && total < kMaxThreads && waiting < kPermanentWorkers;
}

// Leave rule of a worker at the end of a pass.
constexpr bool worker_should_leave(bool permanent, std::uint64_t tasks_run,
                                   std::uint64_t overshoots) {
  return !permanent && tasks_run >= 5 && overshoots >= 3;
}

// Queues a ready task and grows the pool under backlog.
void threadpool_push(std::unique_ptr<PoolTask> task);

// Queues `work` and returns its completion handle. The pool itself never fails: a refused thread
// start is logged and the task waits for the workers that exist.
template <class F>
OneShot<detail::SpawnResult<std::decay_t<F>>> threadpool_spawn(F&& work) {
  using T = detail::SpawnResult<std::decay_t<F>>;
  auto [filler, shot] = oneshot_pair<T>();
  threadpool_push(std::make_unique<detail::PoolTaskImpl<std::decay_t<F>, T>>(std::forward<F>(work),
                                                                             std::move(filler)));
  return std::move(shot);
}

// Test seam: makes the next thread starts fail as if the system refused them.
void threadpool_refuse_thread_starts_for_test(bool refuse);

}  // namespace dravo
