/*
 * Opens a tree over the test page cache and gives tests direct access to its pages. open_test_tree
 * builds the cache first, then a context borrowing it, then loads or creates the root and wraps it
 * in a TreeCore. put_node and leaf_of lay pages out by hand, while node_at, full_keys and
 * leaf_level_of read them back as full keys.
 */
#include "support/tree_fixture.hpp"

#include <gtest/gtest.h>

#include "meta.hpp"
#include "prefix.hpp"

namespace dravo::test {

std::unique_ptr<TestTree> open_test_tree(const CacheOptions& opts) {
  auto t = std::make_unique<TestTree>();
  t->cache = open_test_cache(opts);
  if (!t->cache) return nullptr;
  Context ctx;
  ctx.config = RunningConfig{t->cache->files->config, t->cache->files->file};
  // The cache is owned by the fixture; the context only borrows it.
  ctx.pagecache =
      std::shared_ptr<pagecache::PageCache>(t->cache->pc.get(), [](pagecache::PageCache*) {});
  const IVec name(kDefaultTreeName);
  auto guard = epoch::pin();
  auto root = load_or_create_tree_root(t->pc(), name, guard);
  if (!root) return nullptr;
  t->tree = std::make_shared<TreeCore>(name, std::move(ctx), *root);
  return t;
}

std::shared_ptr<TreeCore> same_tree(TestTree& t) {
  return std::make_shared<TreeCore>(t->name(), t->context(), t->root());
}

Node node_at(pagecache::PageCache& pc, PageId pid) {
  auto g = epoch::pin();
  auto v = pc.get_page(pid, g);
  if (!v || !*v) {
    // ADD_FAILURE records the failure and lets the test run on, so the caller receives an empty
    // Node.
    ADD_FAILURE() << "no node at pid " << pid;
    return Node{};
  }
  return pagecache::page_view_as_node(**v);
}

PageId put_node(pagecache::PageCache& pc, Node node) {
  auto g = epoch::pin();
  auto r = pc.allocate_page(pagecache::Update(std::move(node)), g);
  if (!r) {
    ADD_FAILURE() << r.error().debug();
    return 0;
  }
  return r->first;
}

std::vector<std::string> full_keys(const Node& node) {
  std::vector<std::string> out;
  for (const IVec& k : node.keys())
    out.push_back(prefix_concat(node.prefix(), k.bytes()).to_string());
  return out;
}

KeyBytes kb(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string str(const IVec& v) { return v.to_string(); }

std::map<std::string, std::string> leaf_level_of(const TreeCore& tree) {
  std::map<std::string, std::string> out;
  PageId pid = tree.root();
  Node node = node_at(tree.pc(), pid);
  // Descends through the first pointer of each index node; the bound of 64 ends the loop even if
  // pointers form a cycle.
  for (int depth = 0; node.is_index() && depth < 64; ++depth) {
    pid = node.index().pointers.front();
    node = node_at(tree.pc(), pid);
  }
  for (int guard = 0; guard < 1'000'000; ++guard) {
    const auto keys = full_keys(node);
    // A key met twice fails the test, and the map keeps the first value.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_TRUE(out.emplace(keys[i], node.leaf().values[i].to_string()).second)
          << "key twice: " << keys[i];
    }
    if (!node.next) break;
    node = node_at(tree.pc(), *node.next);
  }
  return out;
}

void settle() {
  // Stops early once nothing is pending; the bound keeps a guard still held elsewhere from making
  // this spin forever.
  for (int i = 0; i < 64 && epoch::pending() != 0; ++i) epoch::collect();
}

Node leaf_of(const std::vector<std::string>& keys, std::string lo, std::string hi,
             std::uint8_t prefix_len) {
  Node n;
  n.lo = IVec(lo);
  n.hi = IVec(hi);
  n.prefix_len = prefix_len;
  Leaf leaf;
  for (const auto& k : keys) {
    // With prefix_len 6, "file:aa" is stored as "a", while its value keeps the full key,
    // "vfile:aa". A key shorter than prefix_len makes substr throw.
    leaf.keys.push_back(IVec(std::string_view(k).substr(prefix_len)));
    leaf.values.emplace_back("v" + k);
  }
  n.data = std::move(leaf);
  return n;
}

}  // namespace dravo::test
