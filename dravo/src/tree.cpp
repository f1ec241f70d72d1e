#include "tree.hpp"

#include <fmt/format.h>

#include <set>
#include <thread>

#include "concurrency_control.hpp"
#include "fatal.hpp"
#include "key_search.hpp"
#include "log_targets.hpp"
#include "logging/log.hpp"
#include "meta.hpp"
#include "prefetch.hpp"
#include "tree_merge.hpp"
#include "tree_split.hpp"

namespace dravo {

namespace {

constexpr std::uint64_t kMaxPasses = 1'000'000;

// Why a descent starts again from the root. The values are what the trace prints for each.
enum class Retry : int {
  PageAbsent = 1651,         // the page is absent or free
  NodeMerging = 1661,        // the node is being merged away
  KeyBelowNode = 1670,       // the key lies below the node's range
  AfterSplit = 1675,         // the node was split
  AfterRootHoist = 1697,     // a new root was installed above the split root
  ParentHoldsChild = 1713,   // the parent already holds the child met through `next`
  AfterMergeStarted = 1751,  // a merge of the node was started and driven
};

std::string key_debug(KeyBytes key) { return IVec(key).debug(); }

bool below(KeyBytes a, const IVec& b) { return IVec::compare_bytes(a, b.bytes()) < 0; }

// A leaf's bounds, keys and values lie in separate heap blocks, each read once the one before
// was: asking for all of them at once overlaps what would be a chain of cache misses. Both arrays
// are asked for whole: each step of the search lands on another of their lines.
void prefetch_leaf(const Node& node) noexcept {
  const Leaf& leaf = node.leaf();
  __builtin_prefetch(node.lo.data());
  __builtin_prefetch(node.hi.data());
  prefetch_span(leaf.keys.data(), leaf.keys.size());
  prefetch_span(leaf.values.data(), leaf.values.size());
}

// One leaf change under the caller's guard: the link to write given the leaf's current pair (none
// to write nothing), and what the operation returns.
struct LeafChange {
  std::optional<Link> link;
  std::optional<IVec> result;
};

template <class Decide>
tl::expected<std::optional<IVec>, Error> change_leaf(const TreeCore& tree, KeyBytes key,
                                                     std::string_view what, Decide&& decide) {
  Guard guard = epoch::pin();
  auto cc = concurrency_control().read();
  for (;;) {
    if (logging::enabled(kTreeLog, logging::Level::Trace))
      LOG_TRACE(kTreeLog, "{} key {}", what, key_debug(key));
    auto view = view_for_key(tree, key, guard);
    if (!view) return tl::unexpected(view.error());
    const Node& leaf = view->node();
    if (below(key, leaf.lo)) fatal("assertion failed: key >= self.lo.as_ref()");
    if (!leaf.hi.empty() && !below(key, leaf.hi)) fatal("assertion failed: key < self.hi.as_ref()");
    LeafChange change = decide(leaf, leaf.leaf_pair_for_key(key));
    if (!change.link) return change.result;
    auto r = tree.pc().link_page(view->pid, view->node_view, std::move(*change.link), guard);
    if (!r) return tl::unexpected(r.error());
    if (pagecache::cas_won(*r)) return change.result;
    // The leaf changed since it was read: descend again.
  }
}

}  // namespace

std::string View::debug() const {
  return fmt::format("View {{ node_view: NodeView({}), pid: {}, size: {} }}", node_view.debug(),
                     pid, size());
}

void TreeCore::publish_root(PageId from, PageId to) const noexcept {
  for (;;) {
    PageId expected = from;
    if (root_.compare_exchange_weak(expected, to, std::memory_order_acq_rel,
                                    std::memory_order_acquire))
      return;
    // An earlier hoist of this tree has won META but not yet published its root here.
    std::this_thread::yield();
  }
}

tl::expected<std::optional<IVec>, Error> TreeCore::insert(KeyBytes key, IVec value) const {
  return change_leaf(*this, key, "setting", [&](const Node& leaf, auto found) {
    LeafChange c;
    if (found) {
      const auto [stored_key, current] = *found;
      c.result = *current;
      if (*current == value) return c;
      c.link = Link(Link::Set{*stored_key, value});
    } else {
      c.link = Link(Link::Set{IVec(key.subspan(leaf.prefix_len)), value});
    }
    return c;
  });
}

tl::expected<std::optional<IVec>, Error> TreeCore::remove_for_tests(KeyBytes key) const {
  return change_leaf(*this, key, "removing", [&](const Node&, auto found) {
    LeafChange c;
    if (!found) return c;
    const auto [stored_key, current] = *found;
    c.result = *current;
    c.link = Link(Link::Del{*stored_key});
    return c;
  });
}

tl::expected<std::optional<IVec>, Error> TreeCore::get(KeyBytes key) const {
  Guard guard = epoch::pin();
  auto cc = concurrency_control().read();
  if (logging::enabled(kTreeLog, logging::Level::Trace))
    LOG_TRACE(kTreeLog, "getting key {}", key_debug(key));
  auto view = view_for_key(*this, key, guard);
  if (!view) return tl::unexpected(view.error());
  auto found = view->node().leaf_pair_for_key(key);
  if (!found) return std::nullopt;
  return *found->second;
}

tl::expected<std::uint64_t, Error> TreeCore::flush() const {
  auto r = pagecache::log_flush(pc().log());
  if (!r) return tl::unexpected(r.error());
  return static_cast<std::uint64_t>(*r);
}

tl::expected<std::optional<View>, Error> node_view_for_pid(const TreeCore& tree, PageId pid,
                                                           Guard& guard) {
  for (;;) {
    auto page = tree.pc().get_page(pid, guard);
    if (!page) return tl::unexpected(page.error());
    if (!*page) return std::nullopt;
    View view{**page, pid};
    const Node& node = view.node();
    // Reading only, a pending merge is left as it is: until it is finished, the merging child
    // still holds what it held and its parent still points at it.
    if (!node.merging_child || tree.context().inner().read_only) return view;
    if (auto r = merge_into_left_sibling(tree, view, *node.merging_child, guard); !r) {
      return tl::unexpected(r.error());
    }
  }
}

tl::expected<View, Error> view_for_key(const TreeCore& tree, KeyBytes key, Guard& guard) {
  // A read-only database repairs nothing: an unfinished split is walked around through the right
  // links, an oversized node is read as it is, and a merging node is read as it still stands.
  const bool repairs = !tree.context().inner().read_only;
  PageId cursor = tree.root();
  PageId root_id = cursor;
  std::optional<View> parent;
  std::optional<View> unsplit_parent;
  bool leftmost = false;

  auto restart = [&](Retry why) {
    LOG_TRACE(kTreeLog, "retrying at line {} when cursor was {}", static_cast<int>(why), cursor);
    cursor = root_id = tree.root();
    parent.reset();
    unsplit_parent.reset();
    leftmost = false;
  };

  for (std::uint64_t pass = 0; pass < kMaxPasses; ++pass) {
    if (cursor == kDroppedTreeRoot) return tl::unexpected(Error::collection_not_found(tree.name()));

    auto read = node_view_for_pid(tree, cursor, guard);
    if (!read) return tl::unexpected(read.error());
    if (!*read) {
      restart(Retry::PageAbsent);
      continue;
    }
    View view = **read;
    const Node& node = view.node();
    const pagecache::Page& page = view.node_view.page();
    // Index pages change rarely and every descent reads them: their bounds and keys are packed.
    // Leaves are replaced by nearly every write, so packing them would rarely pay for itself.
    const KeySearch* packed = node.is_index() ? &page.key_search() : nullptr;
    if (packed == nullptr) prefetch_leaf(node);
    // <0: the key lies below the node, >0: at or above its hi.
    int range = 0;
    if (packed != nullptr) {
      range = packed->range_compare(key);
    } else if (below(key, node.lo)) {
      range = -1;
    } else if (!node.hi.empty() && !below(key, node.hi)) {
      range = 1;
    }

    if (node.merging && repairs) {
      restart(Retry::NodeMerging);
      continue;
    }
    if (range < 0) {
      restart(Retry::KeyBelowNode);
      continue;
    }
    if (repairs && node.len() > (node.is_leaf() ? kLeafSplitAbove : kIndexSplitAbove)) {
      if (auto r = split_node(tree, view, parent, root_id, guard); !r)
        return tl::unexpected(r.error());
      restart(Retry::AfterSplit);
      continue;
    }

    if (range > 0) {
      if (!node.next) fatal("if our hi bound is not Inf (inity), we should have a right sibling");
      cursor = *node.next;
      if (parent) {
        if (!unsplit_parent) unsplit_parent = parent;
        continue;
      }
      if (!node.lo.empty() || !repairs) continue;  // walking right along the top level
      // The root has been split but nothing stands above its halves yet.
      if (unsplit_parent) fatal("assertion failed: unsplit_parent.is_none()");
      DRAVO_ASSERT(view.pid == root_id);
      auto hoisted = root_hoist(tree, view.pid, *node.next, node.hi, guard);
      if (!hoisted) return tl::unexpected(hoisted.error());
      if (*hoisted) {
        restart(Retry::AfterRootHoist);
        continue;
      }
      unsplit_parent.reset();
      continue;
    }

    if (unsplit_parent && repairs) {
      // The parent misses the entry for this node, reached through a split sibling's next.
      Node copy = unsplit_parent->node();
      if (!parent_split(copy, node.lo.bytes(), cursor)) {
        restart(Retry::ParentHoldsChild);
        continue;
      }
      auto r = tree.pc().replace_page(unsplit_parent->pid, unsplit_parent->node_view,
                                      std::move(copy), guard);
      if (!r) return tl::unexpected(r.error());
      // A lost race is left to a later descent.
    }

    if (repairs && node.len() < (node.is_leaf() ? kLeafMergeBelow : kIndexMergeBelow) &&
        !node.merging_child && !node.merging && parent && !leftmost) {
      const Node& pnode = parent->node();
      if (pnode.merging_child) fatal("assertion failed: parent.merging_child.is_none()");
      if (!pnode.merging) {
        auto linked = tree.pc().link_page(parent->pid, parent->node_view,
                                          Link(Link::ParentMergeIntention{cursor}), guard);
        if (!linked) return tl::unexpected(linked.error());
        if (auto* won = std::get_if<pagecache::PageView>(&*linked)) {
          View marked{*won, parent->pid};
          if (auto r = merge_into_left_sibling(tree, marked, cursor, guard); !r)
            return tl::unexpected(r.error());
          restart(Retry::AfterMergeStarted);
          continue;
        }
      }
    }

    if (node.is_leaf()) return view;

    const auto [i, child] = node.index_next_node(key, packed);
    parent = view;
    cursor = child;
    unsplit_parent.reset();
    leftmost = i == 0;
  }
  fatal(fmt::format("cannot find pid {} in view_for_key, looking for key {} in tree", cursor,
                    key_debug(key)));
}

tl::expected<PageId, Error> load_or_create_tree_root(pagecache::PageCache& pc, const IVec& name,
                                                     Guard& guard) {
  constexpr const char* kMetaTarget = "dravo::meta";
  for (;;) {
    auto meta = pc.get_meta(guard);
    std::optional<PageId> root;
    if (meta) {
      root = meta->read->update->as_meta().get_root(name);
    } else if (!meta.error().is(Error::Kind::CollectionNotFound)) {
      return tl::unexpected(meta.error());
    }
    if (root) return *root;

    auto leaf = pc.allocate_page(pagecache::Update(Node{}), guard);
    if (!leaf) return tl::unexpected(leaf.error());
    LOG_TRACE(kMetaTarget, "allocated pid {} for leaf in new_tree for namespace {}", leaf->first,
              name.debug());
    Node index;
    index.data = Index{{IVec()}, {leaf->first}};
    auto top = pc.allocate_page(pagecache::Update(std::move(index)), guard);
    if (!top) return tl::unexpected(top.error());
    LOG_DEBUG(kMetaTarget, "allocated pid {} for root of new_tree {}", top->first, name.debug());

    auto cas = pc.cas_tree_root(name, std::nullopt, top->first, guard);
    if (!cas) return tl::unexpected(cas.error());
    if (std::holds_alternative<std::monostate>(*cas)) return top->first;

    // A concurrent creator recorded the tree first: give both pages back and read its root.
    for (auto* page : {&*top, &*leaf}) {
      auto freed = pc.free_page(page->first, page->second, guard);
      if (!freed) return tl::unexpected(freed.error());
      if (!std::holds_alternative<pagecache::PageView>(*freed))
        fatal("could not free allocated page");
    }
  }
}

std::string TreeCore::debug() const {
  Guard guard = epoch::pin();
  std::string out = "Tree: \n\t";
  {
    std::string free_text = "[";
    const auto free = pc().free_list()->snapshot();
    for (std::size_t i = 0; i < free.size(); ++i)
      free_text += (i ? ", " : "") + std::to_string(free[i]);
    free_text += "]";
    out += fmt::format("PageCache {{ max: {} free: {} }}\n", pc().next_pid(), free_text);
  }
  out += "\tlevel 0:\n";

  auto set_debug = [](const std::set<PageId>& s) {
    std::string t = "{";
    bool first = true;
    for (PageId p : s) {
      t += (first ? "" : ", ") + std::to_string(p);
      first = false;
    }
    return t + "}";
  };

  PageId cursor = root();
  PageId level_start = cursor;
  std::set<PageId> expected{cursor};
  std::set<PageId> expected_next;
  std::set<PageId> seen;
  std::uint64_t level = 0;
  for (;;) {
    auto read = node_view_for_pid(*this, cursor, guard);
    if (!read || !*read) {
      LOG_ERROR(kTreeLog, "Tree::fmt failed to read node {} that has been freed", cursor);
      return out;
    }
    const Node& node = (*read)->node();
    expected.erase(cursor);
    if (!seen.insert(cursor).second) {
      LOG_ERROR(
          kTreeLog,
          "detected a loop while iterating over the Tree. pid {} was encountered multiple times",
          cursor);
      // Going on would walk the same loop again.
      return out;
    }
    out += fmt::format("\t\t{}: {}\n", cursor, node.debug());
    if (node.is_index())
      expected_next.insert(node.index().pointers.begin(), node.index().pointers.end());
    if (node.next) {
      cursor = *node.next;
      continue;
    }

    auto start = node_view_for_pid(*this, level_start, guard);
    if (!start || !*start) {
      fatal(fmt::format("pagecache returned non-base node: {}",
                        start ? std::string("Ok(None)") : "Err(" + start.error().debug() + ")"));
    }
    const Node& first = (*start)->node();
    if (first.is_leaf()) return out;
    if (first.index().pointers.empty()) fatal("trying to debug print empty index node");
    ++level;
    cursor = level_start = first.index().pointers.front();
    out += fmt::format("\n\tlevel {}:\n", level);
    if (!expected.empty())
      fatal(fmt::format("expected pids {} but never saw them on this level", set_debug(expected)));
    expected = std::move(expected_next);
    expected_next.clear();
  }
}

}  // namespace dravo
