/*
 * Runs the periodic log flush on its own thread and controls that thread's start and stop.
 * flusher_run repeats a pass of rolling the log, cleaning segments and syncing the file, then
 * sleeps for the rest of the period. Thread and handle meet in FlusherShutdown: stop moves the
 * state from Running to ShuttingDown, and the thread alone answers with Stopped once it has
 * started. The thread holds the mutex for its whole pass and gives it up only while sleeping or on
 * exit, so a stop request takes effect between passes.
 */
#include "flusher.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>

#include "concurrency_control.hpp"
#include "context.hpp"
#include "epoch.hpp"
#include "log_targets.hpp"
#include "logging/log.hpp"
#include "pagecache/page_cache.hpp"

namespace dravo {

namespace {

constexpr int kMaxInterruptedSyncs = 64;

using Clock = std::chrono::steady_clock;

void sync_db(pagecache::PageCache& pc) {
  io::File& file = *pc.log().iobufs()->file;
  for (int attempt = 0;; ++attempt) {
    auto r = file.sync_all();
    if (r) return;
    // Attempts count from 0, so an endlessly interrupted sync is tried 65 times before it is
    // logged. A failed sync does not end the thread.
    if (r.error().kind() == base::IoErrorKind::Interrupted && attempt < kMaxInterruptedSyncs)
      continue;
    LOG_ERROR(kFlusherLog, "failed to fsync from periodic flush thread: {}", r.error().display());
    return;
  }
}

// One cleaning step: relocates the next page the cleaner names, if any. Returns whether a page
// was relocated.
tl::expected<bool, Error> clean_step(pagecache::PageCache& pc) {
  // The epoch guard is taken before the page is popped and stays pinned through the rewrite, which
  // needs it.
  auto guard = epoch::pin();
  auto cc = concurrency_control().read();
  const auto& cleaner = pc.log().iobufs()->segment_cleaner;
  if (cleaner == nullptr) return false;
  auto popped = cleaner->pop();
  if (!popped) return false;
  if (auto r = pc.rewrite_page(popped->first, popped->second, guard); !r)
    return tl::unexpected(r.error());
  return true;
}

}  // namespace

void flusher_run(std::shared_ptr<FlusherShutdown> shutdown,
                 std::shared_ptr<pagecache::PageCache> pc, std::uint64_t period_ms) {
  FlusherShutdown& sd = *shutdown;
  std::unique_lock lock(sd.mu);
  // Every exit goes through here. The state is set under the lock before waiters are woken, and
  // the page cache handle is released last; stop joins the thread, so that release is done when it
  // returns.
  auto stop_now = [&] {
    sd.state = FlusherState::Stopped;
    lock.unlock();
    sd.cv.notify_all();
    pc.reset();
  };
  if (sd.state != FlusherState::Running) return stop_now();

  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(period_ms));
  const auto half = period / 2;
  for (;;) {
    const auto before = Clock::now();
    std::size_t written = 0;
    {
      auto cc = concurrency_control().read();
      auto rolled = pc->log().roll();
      if (!rolled) {
        LOG_ERROR(kFlusherLog, "failed to flush from periodic flush thread: {}",
                  rolled.error().display());
        return stop_now();
      }
      written = *rolled;
    }
    // While draining, passes skip cleaning, sync_db and sleep.
    if (sd.state != FlusherState::Running) {
      if (written == 0) return stop_now();
      continue;  // keep draining until a roll finds nothing
    }

    for (;;) {
      auto cleaned = clean_step(*pc);
      if (!cleaned) {
        LOG_ERROR(kFlusherLog, "failed to clean file from periodic flush thread: {}",
                  cleaned.error().display());
        return stop_now();
      }
      // Cleaning ends when no page is left or half the period is used. The clock is read after
      // each step, so one page is tried even after a slow roll.
      if (!*cleaned || sd.state != FlusherState::Running || Clock::now() - before >= half) break;
    }

    sync_db(*pc);

    const auto elapsed = Clock::now() - before;
    // With a period of 500 ms, a pass of 120 ms sleeps 380 ms and a pass of 700 ms sleeps 1 ms.
    const auto sleep =
        elapsed > period ? std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1))
                         : period - elapsed;
    if (sd.state == FlusherState::Running) {
      sd.cv.wait_until(lock, Clock::now() + sleep,
                       [&] { return sd.state != FlusherState::Running; });
    }
    // If this pass wrote something, a stop request leads to another roll, until one returns 0.
    if (sd.state != FlusherState::Running && written == 0) return stop_now();
  }
}

tl::expected<std::unique_ptr<Flusher>, Error> Flusher::start(
    std::shared_ptr<pagecache::PageCache> pc, std::uint64_t period_ms) {
  std::unique_ptr<Flusher> f(new Flusher(std::make_shared<FlusherShutdown>()));
  try {
    f->thread_.emplace([shutdown = f->shutdown_, pc = std::move(pc), period_ms]() mutable {
      ::pthread_setname_np(::pthread_self(), "log flusher");
      flusher_run(std::move(shutdown), std::move(pc), period_ms);
    });
  } catch (const std::system_error& e) {
    // No thread: nothing to wait for at teardown.
    std::lock_guard lock(f->shutdown_->mu);
    // Returning destroys f, whose destructor calls stop; with the state still Running that would
    // wait forever.
    f->shutdown_->state = FlusherState::Stopped;
    return tl::unexpected(Error::io_errno(e.code().value()));
  }
  return f;
}

Flusher::~Flusher() {
  stop();
  std::lock_guard jl(join_mu_);
  // Destroying a joinable std::thread terminates the process.
  if (thread_ && thread_->joinable()) thread_->detach();
}

void Flusher::stop() {
  FlusherShutdown& sd = *shutdown_;
  std::unique_lock lock(sd.mu);
  if (sd.state == FlusherState::Running) {
    sd.state = FlusherState::ShuttingDown;
    sd.cv.notify_all();
  }
  while (sd.state != FlusherState::Stopped) {
    // Waiting releases the mutex, which the thread needs to finish. A thread that already stopped
    // after an error skips this loop.
    sd.cv.wait_until(lock, Clock::now() + std::chrono::milliseconds(100));
  }
  // sd.mu is still held during the join; flusher_run does not take it again after setting Stopped.
  std::lock_guard jl(join_mu_);
  if (thread_) {
    std::optional<std::thread> t = std::move(thread_);
    thread_.reset();
    if (t->joinable()) t->join();
  }
}

FlusherState Flusher::state() const {
  std::lock_guard lock(shutdown_->mu);
  return shutdown_->state;
}

void drop_flusher(std::unique_ptr<Flusher> flusher) {
  if (flusher) flusher->stop();
}

FlusherSlot::~FlusherSlot() {
  std::unique_ptr<Flusher> taken;
  {
    std::lock_guard lock(mu);
    // Taken out under the lock but stopped after its release, so mu is not held during the wait
    // for the thread.
    taken = std::move(flusher);
  }
  drop_flusher(std::move(taken));
}

}  // namespace dravo
