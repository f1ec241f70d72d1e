// The "log flusher": one background thread per open database with a flush period. Each pass
// seals whatever the current IO buffer holds, spends up to half the period relocating pages out
// of segments being cleaned, and fsyncs "db". Stopping it drains the last buffered data first.
//
// The thread holds a page cache handle but never a handle on its own Flusher, so the stop (and
// the join) never runs on the flusher thread itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <dravo/error.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tl/expected.hpp>

namespace dravo {

namespace pagecache {
class PageCache;
}

enum class FlusherState : std::uint8_t { Running = 0, ShuttingDown = 1, Stopped = 2 };

// Shared by the thread and its handle; `state` is only read or changed under `mu`.
struct FlusherShutdown {
  std::mutex mu;  // guards state
  std::condition_variable cv;
  FlusherState state = FlusherState::Running;
};

// Body of the "log flusher" thread; returns when it has stopped. Releases `pc` before returning.
void flusher_run(std::shared_ptr<FlusherShutdown> shutdown,
                 std::shared_ptr<pagecache::PageCache> pc, std::uint64_t period_ms);

class Flusher {
 public:
  // Starts the "log flusher" thread; a refused thread start is an Io error.
  static tl::expected<std::unique_ptr<Flusher>, Error> start(
      std::shared_ptr<pagecache::PageCache> pc, std::uint64_t period_ms);
  // Stops and joins the thread if that has not happened yet.
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Asks the thread to stop, waits until it has, and joins it. A second call returns at once.
  void stop();

  FlusherState state() const;

 private:
  explicit Flusher(std::shared_ptr<FlusherShutdown> shutdown) : shutdown_(std::move(shutdown)) {}

  std::shared_ptr<FlusherShutdown> shutdown_;
  std::mutex join_mu_;  // guards thread_: one stop joins it, the destructor detaches what is left
  std::optional<std::thread> thread_;  // present until the first stop takes it
};

// Stops a present flusher and releases it.
void drop_flusher(std::unique_ptr<Flusher> flusher);

}  // namespace dravo
