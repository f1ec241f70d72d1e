// Resident memory of an open database under concurrent writers and readers with a cache smaller
// than the data: 8 writer threads insert (a flush every 64 inserts), 4 reader threads get and scan
// by prefix, over 50,000 keys of about 40 bytes with values of about 300 bytes. Prints the RSS,
// the insert rate and the epoch's pending deferred actions every 5 seconds, and after the last
// handle is released. Replaced pages are freed through the epoch scheme, so RSS that keeps
// climbing while the cache is full means reclamation falls behind.
//
// The fixed overhead is the RSS once the keys are loaded (process, page table, IO buffers,
// metrics); the peak should stay below twice the cache plus that, which the last lines print.
//
// Usage: bench_dravo_epoch_rss [folder] [seconds] [cache MiB]   (defaults: fresh folder, 60, 64)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dravo/dravo.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "epoch.hpp"

namespace {

constexpr int kWriters = 8;
constexpr int kReaders = 4;
constexpr std::uint64_t kKeys = 50'000;
constexpr int kFlushEvery = 64;

double rss_mib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// About 40 bytes; 100 folders of 500 files each.
std::string key_of(std::uint64_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "file:/home/user/docs/p%03llu/f%06llu.txt",
                static_cast<unsigned long long>(i % 100), static_cast<unsigned long long>(i));
  return buf;
}

std::string value_of(std::uint64_t i, std::uint64_t version) {
  std::string v = std::to_string(i) + ":" + std::to_string(version) + ":";
  v.resize(300, static_cast<char>('a' + (i + version) % 26));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1
                                        ? std::filesystem::path(argv[1])
                                        : std::filesystem::temp_directory_path() /
                                              ("dravo-epoch-rss-" + std::to_string(::getpid()));
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const std::uint64_t cache_mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 64;
  std::filesystem::remove_all(dir);

  std::printf(
      "%d writers (flush every %d), %d readers (get, scan_prefix), %llu keys, cache %llu MiB, %d "
      "s\n",
      kWriters, kFlushEvery, kReaders, static_cast<unsigned long long>(kKeys),
      static_cast<unsigned long long>(cache_mib), seconds);
  const double before_open = rss_mib();
  std::atomic<std::uint64_t> inserts{0};
  std::atomic<std::uint64_t> reads{0};
  std::atomic<bool> failed{false};
  double overhead = 0, peak = 0;
  {
    dravo::Config config;
    config.path(dir).cache_capacity(cache_mib << 20);
    auto db = config.open();
    if (!db) {
      std::fprintf(stderr, "open failed: %s\n", db.error().display().c_str());
      return 1;
    }
    std::printf("rss after open: %.1f MiB (process before open: %.1f MiB)\n", rss_mib(),
                before_open);
    // Every key once, so readers find data from the start.
    for (std::uint64_t i = 0; i < kKeys; ++i) {
      if (!db->insert(key_of(i), dravo::IVec(value_of(i, 0)))) return 1;
    }
    if (!db->flush()) return 1;
    overhead = rss_mib();
    std::printf("rss after loading %llu keys (the fixed overhead): %.1f MiB\n",
                static_cast<unsigned long long>(kKeys), overhead);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937_64 rng(static_cast<std::uint64_t>(t) * 7919 + 1);
        for (std::uint64_t n = 1; !stop.load(std::memory_order_relaxed); ++n) {
          const std::uint64_t i = rng() % kKeys;
          if (!db->insert(key_of(i), dravo::IVec(value_of(i, n)))) failed = true;
          inserts.fetch_add(1, std::memory_order_relaxed);
          if (n % kFlushEvery == 0 && !db->flush()) failed = true;
        }
      });
    }
    for (int t = 0; t < kReaders; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937_64 rng(static_cast<std::uint64_t>(t) * 104729 + 3);
        while (!stop.load(std::memory_order_relaxed)) {
          for (int g = 0; g < 50; ++g) {
            if (!db->get(key_of(rng() % kKeys))) failed = true;
          }
          char prefix[48];
          std::snprintf(prefix, sizeof prefix, "file:/home/user/docs/p%03llu/",
                        static_cast<unsigned long long>(rng() % 100));
          auto it = db->scan_prefix(std::string_view(prefix));
          for (int k = 0; k < 200; ++k) {
            auto item = it.next();
            if (!item) failed = true;
            if (!item || !*item) break;
          }
          reads.fetch_add(51, std::memory_order_relaxed);
        }
      });
    }

    std::printf("%6s %9s %11s %11s %9s\n", "second", "rss_MiB", "inserts/s", "reads/s", "pending");
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t last_inserts = 0, last_reads = 0;
    for (int s = 5; s <= seconds; s += 5) {
      std::this_thread::sleep_until(start + std::chrono::seconds(s));
      const std::uint64_t i = inserts.load(), r = reads.load();
      const double rss = rss_mib();
      peak = std::max(peak, rss);
      std::printf("%6d %9.1f %11.0f %11.0f %9zu\n", s, rss, (i - last_inserts) / 5.0,
                  (r - last_reads) / 5.0, dravo::epoch::pending());
      std::fflush(stdout);
      last_inserts = i;
      last_reads = r;
    }
    stop = true;
    for (auto& t : threads) t.join();
    std::printf("mean inserts/s over the run: %.0f\n",
                static_cast<double>(inserts.load()) / seconds);
    std::printf("peak rss %.1f MiB; 2 x cache + fixed overhead = %.1f MiB\n", peak,
                2.0 * static_cast<double>(cache_mib) + overhead);
  }
  std::printf("after the last handle went: rss %.1f MiB, pending %zu\n", rss_mib(),
              dravo::epoch::pending());
  std::filesystem::remove_all(dir);
  if (failed) {
    std::fprintf(stderr, "an operation failed\n");
    return 1;
  }
  return 0;
}
