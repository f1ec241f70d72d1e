/*
 * Runs jobs on a fixed set of threads, fed from one queue whose total weight is bounded. push()
 * waits for room and wakes a worker, run() takes jobs in order, and drain() waits until none is
 * queued or running. One mutex guards the queue, the weight and the counts, and a worker lets go
 * of it while a job executes.
 */
#include "cli/backup_commit.hpp"

#include <algorithm>

namespace vesko::cli {

CommitThreads::CommitThreads(std::size_t threads, std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

CommitThreads::~CommitThreads() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

std::size_t CommitThreads::default_threads() {
  return std::clamp<std::size_t>(8 * std::max(1u, std::thread::hardware_concurrency()), 4, 128);
}

void CommitThreads::push(std::function<void()> job, std::size_t weight) {
  std::unique_lock lock(mu_);
  // With capacity 10 and weight 8 in flight, a job of weight 3 waits until the weight falls to 7
  // or less.
  room_.wait(lock, [&] { return weight_ == 0 || weight_ + weight <= capacity_; });
  weight_ += weight;
  jobs_.push_back(Job{std::move(job), weight});
  lock.unlock();
  work_.notify_one();
}

void CommitThreads::drain() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return jobs_.empty() && busy_ == 0; });
}

void CommitThreads::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lock.unlock();
    job.run();
    // Destroys what the job captured while the lock is free and before the job counts as finished,
    // so drain() returns only after those captures are gone.
    job.run = nullptr;
    lock.lock();
    --busy_;
    weight_ -= job.weight;
    // Waiting pushes differ in weight, so all are woken to test their own fit.
    room_.notify_all();
    if (jobs_.empty() && busy_ == 0) idle_.notify_all();
  }
}

}  // namespace vesko::cli
