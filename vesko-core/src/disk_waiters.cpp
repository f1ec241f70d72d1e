/*
 * Runs pushed jobs on a fixed set of threads, taking them from the queue in order. One mutex
 * guards the queue and the counters; a job's weight is held from push() until it has finished,
 * which is what makes pushers wait.
 */
#include "disk_waiters.hpp"

#include <algorithm>

namespace vesko::core {

DiskWaiters::DiskWaiters(std::size_t threads, std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

DiskWaiters::~DiskWaiters() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a worker cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

void DiskWaiters::push(std::function<void()> job, std::size_t weight) {
  std::unique_lock lock(mu_);
  // With capacity 10 and 8 in flight, a job of 3 waits until at most 7 remain; at 0 any weight is
  // let in.
  if (!(weight_ == 0 || weight_ + weight <= capacity_)) {
    ++waiting_room_;
    room_.wait(lock, [&] { return weight_ == 0 || weight_ + weight <= capacity_; });
    --waiting_room_;
  }
  weight_ += weight;
  jobs_.push_back(Job{std::move(job), weight});
  // With no idle worker no wake-up is needed: a busy one looks at the queue again before it
  // sleeps.
  const bool wake = idle_threads_ > 0;
  lock.unlock();
  if (wake) work_.notify_one();
}

void DiskWaiters::drain() {
  std::unique_lock lock(mu_);
  ++waiting_idle_;
  // Jobs that others push during the wait delay the return as well.
  idle_.wait(lock, [&] { return jobs_.empty() && busy_ == 0; });
  --waiting_idle_;
}

void DiskWaiters::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty() && !stopping_) {
      ++idle_threads_;
      work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_threads_;
    }
    if (jobs_.empty()) return;  // stopping, and nothing left
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lock.unlock();
    job.run();
    // Frees what the job captured while the lock is not held, and before drain() can see the job
    // as finished.
    job.run = nullptr;
    lock.lock();
    --busy_;
    weight_ -= job.weight;
    if (waiting_room_ > 0) room_.notify_all();
    if (waiting_idle_ > 0 && jobs_.empty() && busy_ == 0) idle_.notify_all();
  }
}

}  // namespace vesko::core
