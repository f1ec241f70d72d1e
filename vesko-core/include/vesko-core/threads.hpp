// The threads of a local command (init, backup, restore, status), sized in this one place:
//   - the command's own thread: walks, waits for the parallel step, prints totals;
//   - `workers` data-parallel threads, in one arena per command: read, encode, decode, stage;
//   - one committer thread during a backup, which does all of its disk waiting, a group at a
//     time: one file system sync for the group's new chunks, their moves into place, one for
//     their folders, the index inserts and one flush;
//   - the engine's own: its IO pool and its periodic flusher, which the engine sizes itself;
//   - the asynchronous runtime's workers, which every command starts and only the network
//     commands use (the others leave them asleep).
#pragma once

#include <cstddef>
#include <functional>

namespace vesko::core {

struct ThreadBudget {
  std::size_t workers = 1;

  // For `processors` cores.
  static ThreadBudget for_processors(std::size_t processors);
  // For the processors this process may run on.
  static ThreadBudget for_this_process();
};

// The processors this process may run on (its affinity mask), at least 1.
std::size_t available_processors();

// Runs `body(i)` once for every i < count on the budget's workers (the calling thread among
// them) and returns when all have run. Work that a body splits further shares the same workers.
void run_parallel(const ThreadBudget& budget, std::size_t count,
                  const std::function<void(std::size_t)>& body);

}  // namespace vesko::core
