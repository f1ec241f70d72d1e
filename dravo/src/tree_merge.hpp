// Merging an underfull node into its left sibling.
//
// Five page changes, each one compare-and-swap, that any thread can drive to the end:
//  1. intention: the parent's merging_child names the child (linked by the descent that starts it);
//  2. cap: the child is marked merging, so no further link can change it;
//  3. absorb: the left sibling's page is replaced by the two nodes merged;
//  4. confirm: the parent drops the child's entry and clears merging_child;
//  5. free: the child's page id goes back to the free list.
// Every thread that reads a parent with a merging_child helps first, so the steps already done by
// others are recognised (a capped child, a left sibling whose hi covers the child, a parent whose
// merging_child changed), and only the thread whose confirmation wins frees the child.
#pragma once

#include <dravo/error.hpp>
#include <dravo/types.hpp>
#include <tl/expected.hpp>

#include "node.hpp"
#include "tree.hpp"

namespace dravo {

// left followed by child: the keys of both re-encoded for the common head of left.lo and
// child.hi, with child's hi and next. Nodes of different kinds stop the process.
Node merge_nodes(const Node& left, const Node& child);

// Performs or completes every remaining step of merging `child` into its left sibling. The
// parent's view must show merging_child == child. Success means the merge is finished or that
// nothing is left for this caller to do.
tl::expected<void, Error> merge_into_left_sibling(const TreeCore& tree, const View& parent,
                                                  PageId child, Guard& guard);

}  // namespace dravo
