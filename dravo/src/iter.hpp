// Walking a tree's pairs in ascending key order between two bounds.
//
// Holds no snapshot: it serves pairs from a private copy of one leaf at a time and moves on by
// seeking the tree again from the last key it returned, so it stays correct while other threads
// insert, split and merge. Pairs inserted into a copied leaf's range after the copy was taken are
// not seen. One iterator is used by one thread at a time.
#pragma once

#include <dravo/error.hpp>
#include <dravo/ivec.hpp>
#include <dravo/types.hpp>

#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "node.hpp"
#include "tree.hpp"

namespace dravo {

struct Bound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  IVec key;  // empty for Unbounded

  static Bound included(IVec k) { return {Kind::Included, std::move(k)}; }
  static Bound excluded(IVec k) { return {Kind::Excluded, std::move(k)}; }
  static Bound unbounded() { return {}; }
  bool has_key() const noexcept { return kind != Kind::Unbounded; }
  // Included([102]), Excluded([102]), Unbounded
  std::string debug() const;
};

class IterCore {
 public:
  using Item = std::pair<IVec, IVec>;  // full key, value

  // `tree` keeps the tree (and through it the database) alive while the iterator lives.
  IterCore(std::shared_ptr<const TreeCore> tree, Bound lo, Bound hi) noexcept
      : tree_(std::move(tree)), hi_(std::move(hi)), lo_(std::move(lo)) {}
  IterCore(IterCore&&) noexcept = default;
  IterCore& operator=(IterCore&&) noexcept = default;
  // The tree handle goes first: its last release may tear the database down.
  ~IterCore() { tree_.reset(); }

  // The next pair of the range, none at the end (and at every later call), or the error of a
  // failed descent, which leaves the position unchanged so the next call seeks again.
  tl::expected<std::optional<Item>, Error> next();

  const std::shared_ptr<const TreeCore>& tree() const noexcept { return tree_; }

 private:
  struct Cached {
    PageId pid = 0;
    Node node;
    // Where the pair after the last one served from this copy sits, so the walk through one leaf
    // goes on without searching it again.
    std::optional<std::size_t> next_at;
  };

  // Serves the pair at `at` of cached_node_, which stays cached for the next call.
  std::optional<Item> serve(std::size_t at);
  // Makes lo_ the bound past the pair served last, which serve leaves to the next seek: inside the
  // copy, the position stands for it.
  void settle_lo();

  // Members in release order: the tree handle first.
  std::shared_ptr<const TreeCore> tree_;
  Bound hi_;
  Bound lo_;
  std::optional<Cached> cached_node_;
  bool going_forward_ = true;
  // lo_ is stale: the bound is Excluded(the key before cached_node_->next_at).
  bool lo_past_served_ = false;
};

// From prefix (included) up to prefix with its last byte increased by one (excluded). A prefix
// ending in 0xFF bytes drops them before increasing; an empty prefix, or one of 0xFF bytes only,
// has no upper bound.
IterCore scan_prefix(std::shared_ptr<const TreeCore> tree, KeyBytes prefix);

}  // namespace dravo
