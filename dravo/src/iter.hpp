// Walking a tree's pairs in ascending key order between two bounds.
//
// Holds no snapshot: it serves pairs from a private copy of one leaf at a time and moves on from
// where that leaf ended, to its right sibling when that still starts there and otherwise by
// seeking the tree again, so it stays correct while other threads insert, split and merge. Pairs
// inserted into a copied leaf's range after the copy was taken are not seen. One iterator is used
// by one thread at a time.
#pragma once

#include <dravo/dravo.hpp>
#include <dravo/error.hpp>
#include <dravo/ivec.hpp>
#include <dravo/types.hpp>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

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

// What a scan does with a page it cannot read: end with the error, or pass over the range the
// tree's separators give the page and record it.
enum class ScanDamage : std::uint8_t { Fail, Skip };

class IterCore {
 public:
  using Item = std::pair<IVec, IVec>;  // full key, value

  // `tree` keeps the tree (and through it the database) alive while the iterator lives.
  IterCore(std::shared_ptr<const TreeCore> tree, Bound lo, Bound hi,
           ScanDamage damage = ScanDamage::Fail) noexcept
      : tree_(std::move(tree)), hi_(std::move(hi)), lo_(std::move(lo)), damage_(damage) {}
  IterCore(IterCore&&) noexcept = default;
  IterCore& operator=(IterCore&&) noexcept = default;
  // The tree handle goes first: its last release may tear the database down.
  ~IterCore() { tree_.reset(); }

  // The next pair of the range, none at the end (and at every later call), or the error of a
  // failed descent, which leaves the position unchanged so the next call seeks again.
  tl::expected<std::optional<Item>, Error> next();

  const std::shared_ptr<const TreeCore>& tree() const noexcept { return tree_; }
  // With ScanDamage::Skip: the ranges passed over so far, in key order.
  const std::vector<SkippedRange>& skipped() const noexcept { return skipped_; }

 private:
  struct Cached {
    // The leaf's bounds and right link, and of its pairs only those from the first one to serve up
    // to the end of the range.
    Node node;
    // Where the pair after the last one served sits, so the walk through one leaf goes on without
    // searching it again.
    std::size_t next_at = 0;
    // The range ends with this copy: once its pairs are served, the scan is over.
    bool ends_range = false;
  };

  // A copy of what the range wants of leaf `node` from position `at` on. The caller is pinned.
  Cached copy_from(const Node& node, std::size_t at) const;
  // Serves the pair at next_at of cached_node_, which stays cached for the next calls.
  Item serve();
  // After a seek for `key` failed with `error`: records the range of the page that did not read
  // and moves lo_ past it. False when the damage cannot be passed over (the error stands).
  bool skip_unreadable(KeyBytes key, const Error& error, Guard& guard);

  // Members in release order: the tree handle first.
  std::shared_ptr<const TreeCore> tree_;
  Bound hi_;
  // Where the walk goes on from. While a copy is served it stays where the copy was taken; the
  // copy's hi replaces it once every pair of the copy is served.
  Bound lo_;
  std::optional<Cached> cached_node_;
  ScanDamage damage_;
  std::vector<SkippedRange> skipped_;
  bool done_ = false;  // a skipped range reached the end of the scan's range
};

// From prefix (included) up to prefix with its last byte increased by one (excluded). A prefix
// ending in 0xFF bytes drops them before increasing; an empty prefix, or one of 0xFF bytes only,
// has no upper bound.
IterCore scan_prefix(std::shared_ptr<const TreeCore> tree, KeyBytes prefix,
                     ScanDamage damage = ScanDamage::Fail);

}  // namespace dravo
