/*
 * Restores one entry by loading its chunks in parallel, a window at a time, and writing them to
 * the sink in order. The sink is opened only after the first window has loaded without error, and
 * committed only after the last write.
 */
#include "vesko-core/restore.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/interrupt.hpp"

namespace vesko::core {

CoreResult<void> restore_entry(const Store& store, const MasterKey& master_key,
                               const FileEntry& entry, EntrySink& sink,
                               const ThreadBudget& budget) {
  // With 4 workers, 10 chunks go as 4, 4 and 2. A window of zero would never advance next.
  const std::size_t window = std::max<std::size_t>(budget.workers, 1);
  std::vector<std::optional<CoreResult<std::vector<std::uint8_t>>>> loaded;
  bool opened = false;
  std::size_t next = 0;
  // Runs once even for an entry without chunks, so an empty file is still opened and committed.
  do {
    if (base::interrupt_signal() != 0) return core_fail(interrupted_error());
    const std::size_t n = std::min(window, entry.chunks.size() - next);
    loaded.assign(n, std::nullopt);
    const auto load = [&](std::size_t i) {
      loaded[i].emplace(load_chunk(store, entry.chunks[next + i].hash, master_key));
    };
    if (n == 1) {
      load(0);
    } else if (n > 1) {
      // Isolated: a worker waiting here helps only with this entry's chunks.
      tbb::this_task_arena::isolate([&] { tbb::parallel_for(std::size_t{0}, n, load); });
    }
    for (auto& r : loaded) {
      if (!*r) return core_fail(std::move(r->error()));
    }
    if (!opened) {
      if (auto s = sink.open(); !s) return s;
      opened = true;
    }
    for (auto& r : loaded) {
      if (auto s = sink.write(**r); !s) return s;
    }
    next += n;
  } while (next < entry.chunks.size());
  return sink.commit();
}

}  // namespace vesko::core
