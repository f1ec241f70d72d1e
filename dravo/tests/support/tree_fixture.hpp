// A tree over a page cache started as a new database starts it, and helpers to lay out trees
// by hand (pages of given nodes) and to read their shape back.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/page_cache_fixture.hpp"
#include "tree.hpp"

namespace dravo::test {

struct TestTree {
  std::unique_ptr<TestCache> cache;
  std::shared_ptr<TreeCore> tree;

  ~TestTree() {
    tree.reset();
    cache.reset();
  }
  pagecache::PageCache& pc() { return **cache; }
  TreeCore& operator*() { return *tree; }
  TreeCore* operator->() { return tree.get(); }
};

// A tree named "__dravo__default", created as the open of a fresh database creates it.
std::unique_ptr<TestTree> open_test_tree(const CacheOptions& opts = {});
// A second handle on the same pages (another tree record with the same name and root).
std::shared_ptr<TreeCore> same_tree(TestTree& t);

// The node on page pid as it stands now (stops the test when there is none).
Node node_at(pagecache::PageCache& pc, PageId pid);
// Allocates a page holding node.
PageId put_node(pagecache::PageCache& pc, Node node);
// Full keys of a node, its prefix put back.
std::vector<std::string> full_keys(const Node& node);

// A leaf over [lo, hi) holding the given full keys (each with value "v" + key), stored under
// prefix_len.
Node leaf_of(const std::vector<std::string>& keys, std::string lo, std::string hi,
             std::uint8_t prefix_len = 0);

// Key and value as byte strings.
KeyBytes kb(std::string_view s);
std::string str(const IVec& v);

// Every pair of the tree, found by walking the leaf level from the leftmost leaf.
std::map<std::string, std::string> leaf_level_of(const TreeCore& tree);
inline std::map<std::string, std::string> leaf_level(TestTree& t) { return leaf_level_of(*t.tree); }

// Runs deferred actions (freed pages, delayed free-list pushes) once no guard is held.
void settle();

}  // namespace dravo::test
