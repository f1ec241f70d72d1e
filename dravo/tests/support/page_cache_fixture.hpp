// A page cache over a real "db" in a temporary folder, started as a new database starts it: the
// META page at id 0 and the counter page at id 1.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pagecache/page_cache.hpp"
#include "support/log_harness.hpp"

namespace dravo::test {

struct CacheOptions {
  std::uint64_t segment_size = 4096;
  std::uint64_t cache_capacity = 1 << 20;
};

struct TestCache {
  std::unique_ptr<TestLog> files;  // folder, configuration and "db"; outlives the cache
  std::unique_ptr<pagecache::PageCache> pc;

  ~TestCache() { pc.reset(); }
  pagecache::PageCache& operator*() { return *pc; }
  pagecache::PageCache* operator->() { return pc.get(); }
  const std::filesystem::path& dir() const { return files->dir.path(); }
};

std::unique_ptr<TestCache> open_test_cache(const CacheOptions& opts = {});

using Pairs = std::vector<std::pair<std::string, std::string>>;

Node leaf_node(const Pairs& pairs);
Link set_link(const std::string& key, const std::string& value);
Pairs leaf_pairs(const Node& node);

}  // namespace dravo::test
