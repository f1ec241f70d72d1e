// The threads that wait on the disk during a backup. Syncing chunk files, their folders and the
// index costs disk waits, not CPU; run on the data-parallel pool they would leave cores idle, so
// the pool only reads, encodes and stages, and hands the waiting here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vesko::cli {

class CommitThreads {
 public:
  // `threads` workers; push() waits while `capacity` jobs are queued, which bounds what the
  // queued jobs hold (open temporary files).
  CommitThreads(std::size_t threads, std::size_t capacity);
  // Runs every queued job, then joins.
  ~CommitThreads();
  CommitThreads(const CommitThreads&) = delete;
  CommitThreads& operator=(const CommitThreads&) = delete;

  // Jobs must not push jobs themselves: a full queue would then wait on itself.
  void push(std::function<void()> job);
  // Returns once every job pushed before has run.
  void drain();

  // The default for one backup: enough waiters to keep the disk's queue full.
  static std::size_t default_threads();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable work_, room_, idle_;
  std::deque<std::function<void()>> jobs_;
  std::size_t capacity_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vesko::cli
