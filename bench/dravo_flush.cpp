// Flushes per second of the engine's log at 1, 2, 4 and 8 threads, each thread doing
// reserve-complete-flush of a small message in a loop; with the data syncs issued, so the group
// commit shows as flushes per sync.
//
// Usage: bench_dravo_flush [folder] [seconds-per-run]   (folder default: a fresh one under /tmp)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dravo/config.hpp>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "file_io.hpp"
#include "pagecache/iobuf.hpp"
#include "pagecache/reservation.hpp"

using namespace dravo;
using namespace dravo::pagecache;

namespace {

// Returns null if the file cannot be opened or the first segment cannot be taken. The file is cut
// to zero length, so the log starts empty whatever the folder held before.
std::unique_ptr<Log> open_log(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto cfg = std::make_shared<Inner>();
  cfg->path = dir;
  auto f = io::os().open(dir / "db", io::OpenOptions::read_write_create());
  if (!f) return nullptr;
  std::shared_ptr<io::File> file = std::move(*f);
  (void)file->set_len(0);
  SegmentAccountant sa(cfg->segment_size, dir, truncate_file_fn(file), nullptr);
  // The accountant has to hand out the segment at offset 0 before it is moved into start_iobufs,
  // since sa is not usable here afterwards.
  if (!sa.sa_next(0)) return nullptr;
  return std::make_unique<Log>(start_iobufs(cfg, file, std::move(sa), LogStart{}));
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path root = argc > 1 ? std::filesystem::path(argv[1])
                                        : std::filesystem::temp_directory_path() /
                                              ("dravo-flush-bench-" + std::to_string(::getpid()));
  // Time per thread count, fractions allowed; the default of 2.0 makes four runs of about 2 s
  // each.
  double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  std::printf("threads  flushes/s  syncs/s  flushes-per-sync\n");
  for (int threads : {1, 2, 4, 8}) {
    std::filesystem::path dir = root / std::to_string(threads);
    std::filesystem::remove_all(dir);
    auto log = open_log(dir);
    if (!log) {
      std::fprintf(stderr, "cannot open a log in %s\n", dir.c_str());
      return 1;
    }
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> flushes{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> ts;
    auto start = std::chrono::steady_clock::now();
    // id is captured by value because the loop changes it; everything else is by reference, so the
    // threads must be joined before these locals go.
    for (int id = 0; id < threads; ++id)
      ts.emplace_back([&, id] {
        while (!stop.load(std::memory_order_relaxed)) {
          auto r = log->reserve(MessageKind::InlineNode, static_cast<PageId>(id + 10), 64);
          if (!r) {
            failed = true;
            return;
          }
          std::memset(r->body().data(), id, r->body().size());
          // The body is filled before complete(), and a failed complete() skips the flush. A
          // failing thread ends alone; the others run until stop, and failed is checked after the
          // join.
          if (!r->complete() || !log->flush()) {
            failed = true;
            return;
          }
          flushes.fetch_add(1, std::memory_order_relaxed);
        }
      });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : ts) t.join();
    // Taken after the join, so flushes that finish after stop is set are matched by the time they
    // took.
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read before log.reset(), as the counter is reached through the log.
    std::uint64_t syncs = log->iobufs()->sync_batcher.syncs();
    log.reset();
    if (failed) {
      std::fprintf(stderr, "a flush failed\n");
      return 1;
    }
    double f = static_cast<double>(flushes.load());
    // 8000 flushes over 2000 syncs print 4.00; with no syncs the ratio prints as 0.00 instead of
    // dividing by zero.
    std::printf("%7d  %9.0f  %7.0f  %16.2f\n", threads, f / elapsed,
                static_cast<double>(syncs) / elapsed, syncs ? f / static_cast<double>(syncs) : 0.0);
  }
  std::filesystem::remove_all(root);
  return 0;
}
