// The ordered tree of the engine: a B-link tree whose nodes live one per page of the page cache.
//
// Every change is one page update (a logged compare-and-swap); the tree takes no lock. Structure
// maintenance has no thread of its own: every descent finishes what it meets half done (a split
// child missing from its parent, a split root without a root above it, a pending merge), splits
// full nodes and starts merges of underfull ones. Any thread may run any operation at any time.
//
// Views (View, and the nodes they show) are valid only while the epoch guard under which they
// were read is held; every operation below takes that guard from its caller.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <dravo/error.hpp>
#include <dravo/ivec.hpp>
#include <dravo/types.hpp>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>

#include "context.hpp"
#include "node.hpp"
#include "pagecache/page.hpp"
#include "pagecache/page_cache.hpp"

namespace dravo {

using Guard = epoch::Guard;
using KeyBytes = std::span<const std::uint8_t>;

// Node sizes in keys: a descent splits a node holding more, and starts a merge of one holding
// fewer (never of a parent's first child).
inline constexpr std::size_t kLeafSplitAbove = 16;
inline constexpr std::size_t kIndexSplitAbove = 256;
inline constexpr std::size_t kLeafMergeBelow = 4;
inline constexpr std::size_t kIndexMergeBelow = 64;

// Root id of a tree that no longer exists; nothing in this system stores it.
inline constexpr PageId kDroppedTreeRoot = ~PageId{0};

// One tree page as read: the page version and its id.
struct View {
  pagecache::PageView node_view;
  PageId pid = 0;

  const Node& node() const { return pagecache::page_view_as_node(node_view); }
  // The logged size of all the page's fragments.
  std::uint64_t size() const noexcept { return node_view.read->log_size(); }
  // View { node_view: NodeView(..), pid: 3, size: 18 }
  std::string debug() const;
};

// The parts of a tree record the tree operations use: its name (its key in the META map), the
// database context, and the root page id, which only a root hoist changes.
//
// Shared by every handle on the tree; all members are safe to call from any thread at once.
class TreeCore {
 public:
  TreeCore(IVec name, Context context, PageId root) noexcept
      : name_(std::move(name)), context_(std::move(context)), root_(root) {}
  TreeCore(const TreeCore&) = delete;
  TreeCore& operator=(const TreeCore&) = delete;

  const IVec& name() const noexcept { return name_; }
  const Context& context() const noexcept { return context_; }
  pagecache::PageCache& pc() const noexcept { return context_.pc(); }

  PageId root() const noexcept { return root_.load(std::memory_order_acquire); }
  // Moves the root id from `from` to `to`, waiting for an earlier hoist of this tree to publish
  // its own root first (successive hoists start from the root the previous one installed).
  void publish_root(PageId from, PageId to) const noexcept;

  // Sets key to value; the value stored before, or none. An equal stored value writes nothing.
  // Pins its own guard and enters the read side of the concurrency control.
  tl::expected<std::optional<IVec>, Error> insert(KeyBytes key, IVec value) const;
  // The value stored under key, or none. A read may still write: its descent repairs the tree.
  tl::expected<std::optional<IVec>, Error> get(KeyBytes key) const;
  // Everything inserted before the call is durable when it returns; the bytes it made durable.
  tl::expected<std::uint64_t, Error> flush() const;

  // Removes key; the value it held, or none. Nothing in this system removes keys: tests use it
  // to drive nodes below the merge threshold.
  tl::expected<std::optional<IVec>, Error> remove_for_tests(KeyBytes key) const;

  // The whole tree level by level, left to right ("Tree: \n\t...").
  std::string debug() const;

 private:
  IVec name_;
  Context context_;
  mutable std::atomic<PageId> root_;
};

// The leaf whose range holds key. Repairs the tree on its way (splits, hoists, merges).
tl::expected<View, Error> view_for_key(const TreeCore& tree, KeyBytes key, Guard& guard);

// The node on page pid, none when the page is absent or free. A pending merge of one of its
// children is finished first, so a returned view never has a merging_child.
tl::expected<std::optional<View>, Error> node_view_for_pid(const TreeCore& tree, PageId pid,
                                                           Guard& guard);

// The root page of the named tree from META; a tree not named there is created first (an empty
// leaf under an index root with the one key "") and recorded in META by compare-and-swap, so
// concurrent creators agree on one root. For the open of a database.
tl::expected<PageId, Error> load_or_create_tree_root(pagecache::PageCache& pc, const IVec& name,
                                                     Guard& guard);

}  // namespace dravo
