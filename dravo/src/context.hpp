// What every tree and the database handle carry of an open database: the configuration and the
// open "db" file, the slot of the "log flusher" thread, and the running page cache. Each part is
// shared; a copy clones the handles, and the last release of a part tears that part down.
#pragma once

#include <dravo/config.hpp>
#include <memory>
#include <mutex>
#include <utility>

#include "file_io.hpp"
#include "pagecache/page_cache.hpp"

namespace dravo {

class Flusher;

// The configuration together with the file it opened.
struct RunningConfig {
  std::shared_ptr<const Inner> inner;
  std::shared_ptr<io::File> file;
};

// Holds the periodic flusher while it runs; releasing the last handle stops and joins it.
struct FlusherSlot {
  std::mutex mu;  // guards flusher
  std::unique_ptr<Flusher> flusher;
  ~FlusherSlot();
};

struct Context {
  RunningConfig config;
  std::shared_ptr<FlusherSlot> flusher;
  std::shared_ptr<pagecache::PageCache> pagecache;

  Context() = default;
  Context(RunningConfig c, std::shared_ptr<FlusherSlot> f, std::shared_ptr<pagecache::PageCache> p)
      : config(std::move(c)), flusher(std::move(f)), pagecache(std::move(p)) {}
  Context(const Context&) = default;
  Context(Context&&) noexcept = default;
  Context& operator=(const Context&) = default;
  Context& operator=(Context&&) noexcept = default;
  ~Context() { release(); }

  // Releases the parts in their teardown order: the configuration, the file, the flusher slot
  // (the last one stops and joins the "log flusher"), then the page cache (the last one flushes
  // and syncs the log and closes "db"). Members would otherwise go in reverse order.
  void release() noexcept {
    config.inner.reset();
    config.file.reset();
    flusher.reset();
    pagecache.reset();
  }

  const Inner& inner() const noexcept { return *config.inner; }
  pagecache::PageCache& pc() const noexcept { return *pagecache; }
};

}  // namespace dravo
