#include "tree_merge.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "fatal.hpp"
#include "log_targets.hpp"
#include "logging/log.hpp"
#include "prefix.hpp"

namespace dravo {

namespace {

void append_keys(std::vector<IVec>& out, const Node& from, std::uint8_t new_len) {
  for (const IVec& k : from.keys()) {
    out.push_back(from.prefix_len == new_len
                      ? k
                      : rebuild_key_from_prefix(from.prefix(), k.bytes(), new_len));
  }
}

std::string opt_pid(const std::optional<PageId>& p) {
  return p ? fmt::format("Some({})", *p) : "None";
}

}  // namespace

Node merge_nodes(const Node& left, const Node& child) {
  if (left.data.index() != child.data.index()) fatal("Can't merge incompatible Data!");
  Node merged = left;
  const auto new_len = static_cast<std::uint8_t>(
      std::min<std::size_t>(common_head(left.lo.bytes(), child.hi.bytes()), 255));
  std::vector<IVec> keys;
  keys.reserve(left.len() + child.len());
  append_keys(keys, left, new_len);
  append_keys(keys, child, new_len);
  if (auto* leaf = std::get_if<Leaf>(&merged.data)) {
    leaf->keys = std::move(keys);
    const auto& more = child.leaf().values;
    leaf->values.insert(leaf->values.end(), more.begin(), more.end());
  } else {
    auto& index = std::get<Index>(merged.data);
    index.keys = std::move(keys);
    const auto& more = child.index().pointers;
    index.pointers.insert(index.pointers.end(), more.begin(), more.end());
  }
  merged.prefix_len = new_len;
  merged.hi = child.hi;
  merged.next = child.next;
  return merged;
}

namespace {

// What a step of the merge leaves: the next step, or nothing more for this caller because the
// page it works on is gone or another thread finished the merge.
enum class Progress { Continue, Finished };

// Step 2: caps the child so that its content is final before it is copied. None: the child's
// page is gone, so the merge was finished by another thread.
tl::expected<std::optional<View>, Error> cap_child(const TreeCore& tree, PageId child,
                                                   Guard& guard) {
  auto& pc = tree.pc();
  for (;;) {
    auto read = node_view_for_pid(tree, child, guard);
    if (!read) return tl::unexpected(read.error());
    if (!*read) return std::nullopt;
    if ((*read)->node().merging) {
      LOG_TRACE(kTreeLog, "child pid {} already merging", child);
      return **read;
    }
    auto capped = pc.link_page(child, (*read)->node_view, Link(Link::ChildMergeCap{}), guard);
    if (!capped) return tl::unexpected(capped.error());
    if (auto* won = std::get_if<pagecache::PageView>(&*capped)) {
      LOG_TRACE(kTreeLog, "child pid {} merge capped", child);
      return View{*won, child};
    }
    LOG_TRACE(kTreeLog, "child pid {} merge cap failed, retrying", child);
  }
}

// Step 3: replaces the child's left sibling by the two merged, unless a sibling already covers
// the child. The search starts at the child's left neighbour in the parent and walks right.
tl::expected<Progress, Error> absorb_into_left_sibling(const TreeCore& tree,
                                                       const View& parent_view, PageId child,
                                                       const Node& child_node, Guard& guard) {
  auto& pc = tree.pc();
  const Node& pnode = parent_view.node();
  const auto* index = std::get_if<Index>(&pnode.data);
  DRAVO_ASSERT(index != nullptr);
  const auto at = std::find(index->pointers.begin(), index->pointers.end(), child);
  DRAVO_ASSERT(at != index->pointers.end());
  std::size_t position = static_cast<std::size_t>(at - index->pointers.begin());
  if (position == 0) fatal("merging child must not be the leftmost child of its parent");
  --position;
  PageId cursor = index->pointers[position];

  for (;;) {
    LOG_TRACE(kTreeLog, "cursor_pid is {} while looking for left sibling", cursor);
    auto read = node_view_for_pid(tree, cursor, guard);
    if (!read) return tl::unexpected(read.error());
    if (!*read) {
      LOG_TRACE(kTreeLog,
                "couldn't retrieve frags for freed (possibly outdated) prospective left sibling "
                "with pid {}",
                cursor);
      if (position == 0) {
        LOG_TRACE(kTreeLog,
                  "failed to find any left sibling for merging pid {}, which means this merge must "
                  "have already "
                  "completed.",
                  child);
        return Progress::Finished;
      }
      --position;
      cursor = index->pointers[position];
      continue;
    }
    const View& left = **read;
    const Node& lnode = left.node();
    if (lnode.next == child) {
      LOG_TRACE(kTreeLog, "found left sibling pid {} points to merging node pid {}", cursor, child);
      auto r = pc.replace_page(cursor, left.node_view, merge_nodes(lnode, child_node), guard);
      if (!r) return tl::unexpected(r.error());
      if (pagecache::cas_won(*r)) {
        LOG_TRACE(kTreeLog, "merged node pid {} into left sibling pid {}", child, cursor);
        return Progress::Continue;
      }
      LOG_TRACE(kTreeLog, "failed to merge pid {} into pid {} due to cas failure", child, cursor);
      continue;
    }
    // An empty hi counts as the smallest key here: a node without upper bound covers nothing yet
    // to be found to its right.
    if (!lnode.hi.empty() && !(lnode.hi < child_node.lo)) {
      LOG_TRACE(
          kTreeLog,
          "cursor pid {} has hi key {}, which is >= merging child pid {}'s lo key of {}, breaking",
          cursor, lnode.hi.debug(), child, child_node.lo.debug());
      return Progress::Continue;
    }
    if (!lnode.next) {
      LOG_TRACE(
          kTreeLog,
          "hit the right side of the tree without finding a left sibling for merging child pid {}",
          child);
      return Progress::Continue;
    }
    LOG_TRACE(kTreeLog, "traversing from cursor pid {} to right sibling pid {}", cursor,
              *lnode.next);
    cursor = *lnode.next;
  }
}

// Step 4: the parent drops the child's entry. Finished when the parent is gone or names another
// merging child: then another thread confirmed, and frees the child.
tl::expected<Progress, Error> confirm_in_parent(const TreeCore& tree, const View& parent_view,
                                                PageId child, Guard& guard) {
  auto& pc = tree.pc();
  const PageId parent = parent_view.pid;
  LOG_TRACE(kTreeLog,
            "trying to install parent merge confirmation of merged child pid {} for parent pid {}",
            child, parent);
  pagecache::PageView pview = parent_view.node_view;
  for (;;) {
    auto confirmed = pc.link_page(parent, pview, Link(Link::ParentMergeConfirm{}), guard);
    if (!confirmed) return tl::unexpected(confirmed.error());
    if (pagecache::cas_won(*confirmed)) {
      LOG_TRACE(kTreeLog, "ParentMergeConfirm succeeded on parent pid {}, now freeing child pid {}",
                parent, child);
      return Progress::Continue;
    }
    auto reread = node_view_for_pid(tree, parent, guard);
    if (!reread) return tl::unexpected(reread.error());
    if (!*reread) {
      LOG_TRACE(kTreeLog, "failed to confirm merge on parent pid {}, which was freed", parent);
      return Progress::Finished;
    }
    LOG_TRACE(kTreeLog, "failed to confirm merge on parent pid {}, trying again", parent);
    const Node& now = (*reread)->node();
    if (now.merging_child != child) {
      LOG_TRACE(kTreeLog,
                "someone else must have already completed the merge, and now the merging child for "
                "parent pid {} is {}",
                parent, opt_pid(now.merging_child));
      return Progress::Finished;
    }
    pview = (*reread)->node_view;
  }
}

// Step 5: the child's page id goes back to the free list. Only the confirming thread gets here,
// and the epoch keeps the id from reuse while any witness of the merge is still reading.
tl::expected<void, Error> free_child(const TreeCore& tree, const View& child_view, Guard& guard) {
  const PageId child = child_view.pid;
  auto freed = tree.pc().free_page(child, child_view.node_view, guard);
  if (!freed) return tl::unexpected(freed.error());
  if (!std::holds_alternative<pagecache::PageView>(*freed)) {
    LOG_TRACE(kTreeLog, "someone was able to reuse freed merged pid {}", child);
    fatal(
        "somehow the merging child was reused before all threads that witnessed its previous merge "
        "have left their "
        "epoch");
  }
  LOG_TRACE(kTreeLog, "freed merged pid {}", child);
  return {};
}

}  // namespace

tl::expected<void, Error> merge_into_left_sibling(const TreeCore& tree, const View& parent_view,
                                                  PageId child, Guard& guard) {
  LOG_TRACE(kTreeLog, "merging child pid {} of parent pid {}", child, parent_view.pid);
  auto capped = cap_child(tree, child, guard);
  if (!capped) return tl::unexpected(capped.error());
  if (!*capped) return {};
  const View& child_view = **capped;

  auto absorbed = absorb_into_left_sibling(tree, parent_view, child, child_view.node(), guard);
  if (!absorbed) return tl::unexpected(absorbed.error());
  if (*absorbed == Progress::Finished) return {};

  auto confirmed = confirm_in_parent(tree, parent_view, child, guard);
  if (!confirmed) return tl::unexpected(confirmed.error());
  if (*confirmed == Progress::Finished) return {};

  if (auto r = free_child(tree, child_view, guard); !r) return r;
  LOG_TRACE(kTreeLog, "finished with merge of pid {}", child);
  return {};
}

}  // namespace dravo
