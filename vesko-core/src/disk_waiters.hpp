// The threads that wait on the disk during a backup. Syncing chunk files costs disk waits, not
// CPU; run on the data-parallel workers they would leave cores idle, so the workers only read,
// encode and stage, and hand the waiting here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vesko::core {

class DiskWaiters {
 public:
  // `threads` workers; push() waits while the jobs pushed and not yet finished weigh
  // `capacity` or more. A job's weight is what it holds: the bytes of the temporary file it is
  // to publish, which a crash would leave behind, so the capacity bounds that too.
  DiskWaiters(std::size_t threads, std::size_t capacity);
  // Runs every queued job, then joins.
  ~DiskWaiters();
  DiskWaiters(const DiskWaiters&) = delete;
  DiskWaiters& operator=(const DiskWaiters&) = delete;

  // Jobs must not push jobs themselves: a full queue would then wait on itself. A job heavier
  // than the capacity is taken once nothing else is in flight.
  void push(std::function<void()> job, std::size_t weight = 1);
  // Returns once every job pushed before has run.
  void drain();

 private:
  void run();

  std::mutex mu_;
  // Each waits for what it is named after; woken only when someone waits on it.
  std::condition_variable work_, room_, idle_;
  struct Job {
    std::function<void()> run;
    std::size_t weight;
  };
  std::deque<Job> jobs_;
  std::size_t capacity_;
  std::size_t weight_ = 0;  // of the jobs queued or running
  std::size_t busy_ = 0;
  std::size_t idle_threads_ = 0;    // waiting on work_
  std::size_t waiting_room_ = 0;    // pushers waiting on room_
  std::size_t waiting_idle_ = 0;    // drainers waiting on idle_
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vesko::core
