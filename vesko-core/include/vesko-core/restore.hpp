// Reading one entry back out of the store, for restore: its chunks are loaded and decoded a window
// at a time (the window's chunks in parallel, on idle workers of the calling arena) and handed to
// a sink in content order, so only a window of the content is in memory at once.
#pragma once

#include <cstdint>
#include <span>

#include "vesko-core/error.hpp"
#include "vesko-core/file_entry.hpp"
#include "vesko-core/secret.hpp"
#include "vesko-core/store.hpp"
#include "vesko-core/threads.hpp"

namespace vesko::core {

// Where one entry's content goes. A failure of any call ends the entry with that error; the sink
// then cleans up after itself when dropped.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  // Before any bytes: called once the first window has loaded, so an entry whose first chunks
  // cannot be loaded creates nothing.
  virtual CoreResult<void> open() = 0;
  virtual CoreResult<void> write(std::span<const std::uint8_t> bytes) = 0;
  // After the last bytes.
  virtual CoreResult<void> commit() = 0;
};

// Loads the entry's chunks in order (ChunkNotFound, Io, Crypto at the first that fails; the ones
// after it are not read) and writes them through `sink`. An entry without chunks opens and
// commits an empty content. A stop request (base::interrupt_signal) ends it before the next
// window with interrupted_error().
CoreResult<void> restore_entry(const Store& store, const MasterKey& master_key,
                               const FileEntry& entry, EntrySink& sink, const ThreadBudget& budget);

}  // namespace vesko::core
