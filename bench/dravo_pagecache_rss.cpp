// Peak resident memory of the page cache against its capacity. Each run, in a child process of its
// own, writes the same workload (pages each taking a run of Set links, so they are rewritten whole
// every tenth fragment) and then reads every page back; with a small capacity the LRU pages the
// nodes out and reads pull them from the log, so the peak should follow the capacity, not the data.
//
// Usage: bench_dravo_pagecache_rss [folder] [pages] [links-per-page]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dravo/config.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "base-testing/subprocess.hpp"
#include "epoch.hpp"
#include "file_io.hpp"
#include "pagecache/page_cache.hpp"

using namespace dravo;
using namespace dravo::pagecache;

namespace {

std::unique_ptr<PageCache> open_cache(const std::filesystem::path& dir, std::uint64_t capacity) {
  std::filesystem::create_directories(dir / "blobs");
  auto cfg = std::make_shared<Inner>();
  cfg->path = dir;
  cfg->cache_capacity = capacity;
  auto f = io::os().open(dir / "db", io::OpenOptions::read_write_create());
  if (!f) return nullptr;
  std::shared_ptr<io::File> file = std::move(*f);
  SegmentAccountant sa(cfg->segment_size, dir, truncate_file_fn(file), nullptr);
  if (!sa.sa_next(0)) return nullptr;
  Log log(start_iobufs(cfg, file, std::move(sa), LogStart{}));
  auto pc = std::make_unique<PageCache>(cfg, std::move(log), std::make_shared<FileReader>(file));
  auto g = epoch::pin();
  if (!pc->allocate_page(Update(Meta{}), g) || !pc->allocate_page(Update::counter(0), g))
    return nullptr;
  return pc;
}

// Exit status 0 on success; the parent reads the child's peak RSS from wait4.
int run(const std::filesystem::path& dir, std::uint64_t capacity, std::uint64_t pages, int links) {
  auto pc = open_cache(dir, capacity);
  if (!pc) return 2;
  const std::string value(100, 'v');
  std::vector<PageId> ids;
  {
    auto g = epoch::pin();
    for (std::uint64_t i = 0; i < pages; ++i) {
      auto r = pc->allocate_page(Update(Node{}), g);
      if (!r) return 3;
      ids.push_back(r->first);
    }
  }
  for (int l = 0; l < links; ++l) {
    for (PageId pid : ids) {
      for (int attempt = 0;; ++attempt) {
        if (attempt > 100) return 4;
        auto g = epoch::pin();
        auto v = pc->get_page(pid, g);
        if (!v || !*v) return 5;
        auto r = pc->link_page(pid, **v,
                               Link(Link::Set{IVec("key" + std::to_string(l)), IVec(value)}), g);
        if (!r) return 6;
        if (cas_won(*r)) break;
      }
    }
  }
  for (PageId pid : ids) {
    auto g = epoch::pin();
    auto v = pc->get_page(pid, g);
    if (!v || !*v || page_view_as_node(**v).len() != static_cast<std::size_t>(links)) return 7;
  }
  if (!log_flush(pc->log())) return 8;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path root = argc > 1
                                         ? std::filesystem::path(argv[1])
                                         : std::filesystem::temp_directory_path() /
                                               ("dravo-rss-bench-" + std::to_string(::getpid()));
  const std::uint64_t pages = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4000;
  const int links = argc > 3 ? std::atoi(argv[3]) : 20;
  std::printf("pages %llu, links per page %d, node data about %.1f MiB\n",
              static_cast<unsigned long long>(pages), links, pages * links * 110.0 / (1 << 20));
  std::printf("cache_capacity  peak_rss_MiB  seconds\n");
  for (std::uint64_t capacity : {std::uint64_t{1} << 16, std::uint64_t{1} << 20,
                                 std::uint64_t{1} << 24, std::uint64_t{1} << 30}) {
    const std::filesystem::path dir = root / std::to_string(capacity);
    std::filesystem::remove_all(dir);
    const auto start = std::chrono::steady_clock::now();
    // One thread here, so the child may do anything.
    auto child = base::testing::Subprocess::fork([&] { return run(dir, capacity, pages, links); });
    const base::testing::ExitStatus status = child.wait();
    const rusage& usage = *child.usage();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!status.succeeded()) {
      std::fprintf(stderr, "run with capacity %llu failed (status %d)\n",
                   static_cast<unsigned long long>(capacity), status.raw());
      return 1;
    }
    std::printf("%14llu  %12.1f  %7.2f\n", static_cast<unsigned long long>(capacity),
                usage.ru_maxrss / 1024.0, secs);
    std::filesystem::remove_all(dir);
  }
  std::filesystem::remove_all(root);
  return 0;
}
