// Splitting a full node in two and growing the tree by a new root.
//
// B-link style: once the left half is installed the tree is already correct, since the left
// half's hi and next lead every search to the right half; entering the right half into the parent
// only shortens later searches, and a descent that finds the entry missing adds it itself.
#pragma once

#include <dravo/error.hpp>
#include <dravo/ivec.hpp>
#include <dravo/types.hpp>
#include <optional>
#include <tl/expected.hpp>

#include "node.hpp"
#include "tree.hpp"

namespace dravo {

// The two halves of a node split at its middle (n / 2 + 1 keys stay left), before either has a
// page: the left half's next is left for the caller to set to the right half's page id.
struct SplitHalves {
  Node left;
  Node right;
  IVec split_point;  // right.lo == left.hi
};
SplitHalves split_halves(const Node& node);

// Splits the node of `view`; without a parent a new root goes above the halves. Lost races are
// not errors. The caller restarts its descent from the root afterwards.
tl::expected<void, Error> split_node(const TreeCore& tree, const View& view,
                                     const std::optional<View>& parent, PageId root_id,
                                     Guard& guard);

// Enters (full key, child) into an index node copy; false when the copy already holds that key.
bool parent_split(Node& index_node, KeyBytes key, PageId child);

// Puts a new root with the keys ["", separator] over `from` and `to`; true when it was installed,
// false when another thread changed the root first (the new page is then freed).
tl::expected<bool, Error> root_hoist(const TreeCore& tree, PageId from, PageId to,
                                     const IVec& separator, Guard& guard);

}  // namespace dravo
