/*
 * Applies links to a node in place, finds the child or leaf entry for a key, and prints nodes and
 * links. Lookups take full keys, which stored_form cuts down to the form the node keeps before a
 * binary search; links carry stored keys already, so apply_link searches with them as they are. A
 * merge reaches the parent as an intention and later a confirm, while the child gets a cap that
 * ends its life as a target of links. Broken preconditions go to fatal instead of being returned
 * as errors.
 */
#include "node.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "fatal.hpp"
#include "key_search.hpp"

namespace dravo {

namespace {

using Bytes = std::span<const std::uint8_t>;

// lower_bound of probe over stored keys: (found, position).
std::pair<bool, std::size_t> search(const std::vector<IVec>& keys, Bytes probe) {
  // Without a match, the position is where the probe must be inserted to keep the keys ascending.
  // Over [1], [3], [5], probe [3] gives (true, 1) and probe [4] gives (false, 2).
  auto it = std::lower_bound(keys.begin(), keys.end(), probe, [](const IVec& k, Bytes p) {
    return IVec::compare_bytes(k.bytes(), p) < 0;
  });
  std::size_t i = static_cast<std::size_t>(it - keys.begin());
  bool found = it != keys.end() && IVec::compare_bytes(it->bytes(), probe) == 0;
  return {found, i};
}

// Cuts by length alone and doesn't compare the bytes it drops with lo, so the key must be known to
// lie in the node's range. With prefix_len 2, [97, 98, 99] becomes [99]. The result is a view and
// lives no longer than the caller's bytes.
Bytes stored_form(Bytes key, std::uint8_t prefix_len) {
  if (key.size() < prefix_len) fatal("assertion failed: key.len() >= self.prefix_len as usize");
  return key.subspan(prefix_len);
}

std::string optional_pid(const std::optional<PageId>& p) {
  return p ? fmt::format("Some({})", *p) : std::string("None");
}

std::string ivec_list(const std::vector<IVec>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += v[i].debug();
  }
  out += "]";
  return out;
}

}  // namespace

std::string Link::debug() const {
  // One overload per link type: a new variant alternative without its own overload here fails to
  // compile.
  struct V {
    std::string operator()(const Set& s) const {
      return fmt::format("Set({}, {})", s.key.debug(), s.value.debug());
    }
    std::string operator()(const Del& d) const { return fmt::format("Del({})", d.key.debug()); }
    std::string operator()(const ParentMergeIntention& p) const {
      return fmt::format("ParentMergeIntention({})", p.child);
    }
    std::string operator()(const ParentMergeConfirm&) const { return "ParentMergeConfirm"; }
    std::string operator()(const ChildMergeCap&) const { return "ChildMergeCap"; }
  };
  return std::visit(V{}, repr_);
}

std::string data_debug(const Data& data) {
  if (const Leaf* l = std::get_if<Leaf>(&data)) {
    return fmt::format("Leaf(Leaf {{ keys: {}, values: {} }})", ivec_list(l->keys),
                       ivec_list(l->values));
  }
  const Index& ix = std::get<Index>(data);
  return fmt::format("Index(Index {{ keys: {}, pointers: [{}] }})", ivec_list(ix.keys),
                     fmt::join(ix.pointers, ", "));
}

std::string Node::debug() const {
  return fmt::format(
      "Node {{ prefix_len: {}, next: {}, merging_child: {}, merging: {}, lo: {}, hi: {}, data: {} "
      "}}",
      prefix_len, optional_pid(next), optional_pid(merging_child), merging, lo.debug(), hi.debug(),
      data_debug(data));
}

const std::vector<IVec>& Node::keys() const noexcept {
  if (const Leaf* l = std::get_if<Leaf>(&data)) return l->keys;
  return std::get<Index>(data).keys;
}

void Node::apply_link(const Link& link) {
  // Tested before the link type is looked at, so a second ChildMergeCap is refused as well.
  if (merging) fatal("somehow a link was applied to a node after it was merged");
  if (const Link::Set* s = link.get_if<Link::Set>()) {
    if (!hi.empty()) {
      // hi is a full key but the link's key is a stored one, so hi loses the prefix before they
      // are compared. With prefix_len 2 and hi [97, 98, 105], stored key [104] passes and [105] is
      // refused, as hi is exclusive. The min keeps subspan within hi's bytes.
      Bytes hi_stored = hi.bytes().subspan(std::min<std::size_t>(prefix_len, hi.size()));
      if (IVec::compare_bytes(s->key.bytes(), hi_stored) >= 0) {
        fatal("assertion failed: *key < self.hi[self.prefix_len as usize..]");
      }
    }
    Leaf* leaf = std::get_if<Leaf>(&data);
    if (leaf == nullptr) fatal("tried to Set a value to an index");
    auto [found, i] = search(leaf->keys, s->key.bytes());
    if (found) {
      leaf->values[i] = s->value;
    } else {
      // Both lists take the new item at the same position, which keeps each value paired with its
      // key.
      leaf->keys.insert(leaf->keys.begin() + static_cast<std::ptrdiff_t>(i), s->key);
      leaf->values.insert(leaf->values.begin() + static_cast<std::ptrdiff_t>(i), s->value);
    }
    return;
  }
  if (const Link::Del* d = link.get_if<Link::Del>()) {
    Leaf* leaf = std::get_if<Leaf>(&data);
    if (leaf == nullptr) fatal("tried to attach a Del to an Index chain");
    if (leaf->keys.empty()) return;
    auto [found, i] = search(leaf->keys, d->key.bytes());
    // Deleting an absent key is no error and leaves the leaf as it was.
    if (found) {
      leaf->keys.erase(leaf->keys.begin() + static_cast<std::ptrdiff_t>(i));
      leaf->values.erase(leaf->values.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return;
  }
  if (const Link::ParentMergeIntention* p = link.get_if<Link::ParentMergeIntention>()) {
    // A node has room for one merging child, so the confirm for the first must arrive before the
    // next intention.
    if (merging_child) {
      fatal(fmt::format("trying to merge {} into node {} which is already merging another child",
                        link.debug(), debug()));
    }
    merging_child = p->child;
    return;
  }
  if (link.get_if<Link::ParentMergeConfirm>() != nullptr) {
    if (!merging_child) fatal("assertion failed: self.merging_child.is_some()");
    // Copied out first because reset destroys the value that the pointer search below needs.
    PageId child = *merging_child;
    merging_child.reset();
    Index* ix = std::get_if<Index>(&data);
    if (ix == nullptr) fatal("parent_merge_confirm called on leaf data");
    auto it = std::find(ix->pointers.begin(), ix->pointers.end(), child);
    if (it == ix->pointers.end()) fatal("assertion failed: merged child is among the pointers");
    auto i = it - ix->pointers.begin();
    // Dropping the key along with the pointer hands the child's range to its left neighbour. With
    // keys [], [5], [9] and pointers 2, 3, 4, confirming child 3 leaves keys [], [9] and pointers
    // 2, 4, so page 2 now covers everything below [9].
    ix->keys.erase(ix->keys.begin() + i);
    ix->pointers.erase(it);
    return;
  }
  // ChildMergeCap
  merging = true;
}

std::span<const std::uint8_t> Node::assert_key_in_node(std::span<const std::uint8_t> key) const {
  // The bounds are full keys, so they are compared before the prefix is cut. A key within them
  // starts with the node's prefix, which is what makes cutting by length correct.
  if (IVec::compare_bytes(lo.bytes(), key) > 0) fatal("assertion failed: *self.lo <= *key");
  if (!hi.empty() && IVec::compare_bytes(hi.bytes(), key) <= 0)
    fatal("assertion failed: *self.hi > *key");
  return stored_form(key, prefix_len);
}

std::pair<std::size_t, PageId> Node::index_next_node(std::span<const std::uint8_t> key,
                                                     const KeySearch* packed) const {
  const Index* ix = std::get_if<Index>(&data);
  if (ix == nullptr) fatal("index_next_node called on leaf");
  Bytes probe = stored_form(key, prefix_len);
  // The child is the last one whose key is <= probe: one search, no separate equality test.
  std::size_t after;
  // Both branches must count the keys <= probe. A packed form built from other keys would give a
  // position that doesn't fit this node's pointers.
  if (packed != nullptr) {
    after = packed->upper_bound(probe);
  } else {
    after =
        static_cast<std::size_t>(std::upper_bound(ix->keys.begin(), ix->keys.end(), probe,
                                                  [](Bytes p, const IVec& k) {
                                                    // upper_bound passes the probe as the first
                                                    // argument, the reverse of lower_bound in search.
                                                    return IVec::compare_bytes(p, k.bytes()) < 0;
                                                  }) -
                                 ix->keys.begin());
  }
  // With keys [], [5], [9], probes [5] and [7] both give 2 and so child 1. Zero means the probe
  // sorts below the first key, which a key in the node's range can't do because that key stands
  // for lo.
  if (after == 0) fatal("failed to traverse index");
  const std::size_t at = after - 1;
  return {at, ix->pointers[at]};
}

std::optional<std::pair<const IVec*, const IVec*>> Node::leaf_pair_for_key(
    std::span<const std::uint8_t> key) const {
  const Leaf* leaf = std::get_if<Leaf>(&data);
  if (leaf == nullptr) fatal("leaf_pair_for_key called on index node");
  Bytes probe = stored_form(key, prefix_len);
  if (leaf->keys.empty()) return std::nullopt;
  auto [found, i] = search(leaf->keys, probe);
  if (!found) return std::nullopt;
  // The pointers refer to elements of this node's vectors, so they are valid only until the leaf
  // is changed or destroyed.
  return std::pair<const IVec*, const IVec*>{&leaf->keys[i], &leaf->values[i]};
}

}  // namespace dravo
