/*
 * Builds the page cache fixture and converts between plain string pairs and leaf nodes.
 * open_test_cache opens the log files, gives the log to a new PageCache, then allocates the META
 * and counter pages. A null return means the files did not open or one of those pages came out
 * wrong.
 */
#include "support/page_cache_fixture.hpp"

#include <cstdlib>

namespace dravo::test {

std::unique_ptr<TestCache> open_test_cache(const CacheOptions& opts) {
  auto t = std::make_unique<TestCache>();
  t->files = open_test_log(TestLogOptions{opts.segment_size, false});
  if (!t->files) return nullptr;
  t->files->config->cache_capacity = opts.cache_capacity;
  std::filesystem::create_directories(t->files->dir.path() / "blobs");
  auto reader = std::make_shared<pagecache::FileReader>(t->files->file);
  t->pc = std::make_unique<pagecache::PageCache>(t->files->config, std::move(*t->files->log),
                                                 std::move(reader));
  // The cache has taken over the log's contents, so the moved-from object is dropped here.
  t->files->log.reset();
  auto guard = epoch::pin();
  // Order matters: the check below expects META_PID from the first allocation and COUNTER_PID from
  // the second.
  auto meta = t->pc->allocate_page(pagecache::Update(Meta{}), guard);
  auto counter = t->pc->allocate_page(pagecache::Update::counter(0), guard);
  if (!meta || meta->first != META_PID || !counter || counter->first != COUNTER_PID) return nullptr;
  return t;
}

Node leaf_node(const Pairs& pairs) {
  Node n;
  Leaf leaf;
  for (const auto& [k, v] : pairs) {
    leaf.keys.emplace_back(k);
    leaf.values.emplace_back(v);
  }
  n.data = std::move(leaf);
  return n;
}

Link set_link(const std::string& key, const std::string& value) {
  return Link(Link::Set{IVec(key), IVec(value)});
}

Pairs leaf_pairs(const Node& node) {
  Pairs out;
  const auto& leaf = std::get<Leaf>(node.data);
  for (std::size_t i = 0; i < leaf.keys.size(); ++i)
    out.emplace_back(leaf.keys[i].to_string(), leaf.values[i].to_string());
  return out;
}

}  // namespace dravo::test
