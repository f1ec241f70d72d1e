/*
 * Sizes a thread budget from the processors this process may run on, and runs an indexed loop in a
 * TBB arena limited to that budget.
 */
#include "vesko-core/threads.hpp"

#include <sched.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <thread>

namespace vesko::core {

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  // Reached when the affinity call fails or reports no processor. hardware_concurrency may return
  // 0 when it can't tell, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

ThreadBudget ThreadBudget::for_processors(std::size_t processors) {
  ThreadBudget b;
  b.workers = std::max<std::size_t>(processors, 1);
  return b;
}

ThreadBudget ThreadBudget::for_this_process() { return for_processors(available_processors()); }

void run_parallel(const ThreadBudget& budget, std::size_t count,
                  const std::function<void(std::size_t)>& body) {
  tbb::task_arena arena(static_cast<int>(std::max<std::size_t>(budget.workers, 1)));
  arena.execute([&] {
    // With the default grain of 1, simple_partitioner splits down to single indices, so body may
    // run concurrently and in any order. execute returns once the loop is done.
    tbb::parallel_for(
        std::size_t{0}, count, [&](std::size_t i) { body(i); }, tbb::simple_partitioner());
  });
}

}  // namespace vesko::core
