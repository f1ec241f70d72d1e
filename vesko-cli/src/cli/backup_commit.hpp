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
  // `threads` workers; push() waits while the jobs pushed and not yet finished weigh
  // `capacity` or more. A job's weight is what it holds: the bytes of the temporary file it is
  // to publish, which a crash would leave behind, so the capacity bounds that too.
  CommitThreads(std::size_t threads, std::size_t capacity);
  // Runs every queued job, then joins.
  ~CommitThreads();
  CommitThreads(const CommitThreads&) = delete;
  CommitThreads& operator=(const CommitThreads&) = delete;

  // Jobs must not push jobs themselves: a full queue would then wait on itself. A job heavier
  // than the capacity is taken once nothing else is in flight.
  void push(std::function<void()> job, std::size_t weight = 1);
  // Returns once every job pushed before has run.
  void drain();

  // The default for one backup: enough waiters to keep the disk's queue full.
  static std::size_t default_threads();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable work_, room_, idle_;
  struct Job {
    std::function<void()> run;
    std::size_t weight;
  };
  std::deque<Job> jobs_;
  std::size_t capacity_;
  std::size_t weight_ = 0;  // of the jobs queued or running
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vesko::cli
