// Tree nodes and the links that change them in place.
//
// A node stores its keys without its prefix: the first prefix_len bytes of lo, which every key
// of the node shares. Invariants kept by every operation here:
//  1. keys strictly ascending; values (or pointers) exactly as many as keys;
//  2. every full key (prefix + stored key) is >= lo and, when hi is not empty, < hi;
//  3. prefix_len <= 255, <= |lo|, <= |hi|, and 0 when lo or hi is empty;
//  4. an index node's first key stands for lo and is never removed;
//  5. only a level's first node has an empty lo, only its last an empty hi and no next;
//  6. merging_child only on index nodes; merging is never cleared.
// Nothing here is shared: callers work on their own copy, or read through an epoch guard.
#pragma once

#include <cstdint>
#include <dravo/ivec.hpp>
#include <dravo/types.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace dravo {

class KeySearch;

struct Leaf {
  std::vector<IVec> keys;
  std::vector<IVec> values;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};

struct Index {
  std::vector<IVec> keys;
  std::vector<PageId> pointers;  // pointers[i] covers keys[i] ..< keys[i+1] (the last: ..< hi)
  friend bool operator==(const Index&, const Index&) = default;
};

using Data = std::variant<Leaf, Index>;

class Link {
 public:
  // Keys are stored keys: full keys without the target node's prefix.
  struct Set {
    IVec key;
    IVec value;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct Del {
    IVec key;
    friend bool operator==(const Del&, const Del&) = default;
  };
  struct ParentMergeIntention {
    PageId child;
    friend bool operator==(const ParentMergeIntention&, const ParentMergeIntention&) = default;
  };
  struct ParentMergeConfirm {
    friend bool operator==(const ParentMergeConfirm&, const ParentMergeConfirm&) = default;
  };
  struct ChildMergeCap {
    friend bool operator==(const ChildMergeCap&, const ChildMergeCap&) = default;
  };
  // Variants in declared order; the index is the body's tag byte.
  using Repr = std::variant<Set, Del, ParentMergeIntention, ParentMergeConfirm, ChildMergeCap>;

  Link(Set v) : repr_(std::move(v)) {}
  Link(Del v) : repr_(std::move(v)) {}
  Link(ParentMergeIntention v) : repr_(v) {}
  Link(ParentMergeConfirm v) : repr_(v) {}
  Link(ChildMergeCap v) : repr_(v) {}

  const Repr& repr() const noexcept { return repr_; }
  std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(repr_.index()); }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&repr_);
  }

  // Set([107], [118]), Del([107]), ParentMergeIntention(5), ParentMergeConfirm, ChildMergeCap
  std::string debug() const;

  friend bool operator==(const Link&, const Link&) = default;

 private:
  Repr repr_;
};

struct Node {
  std::uint8_t prefix_len = 0;
  std::optional<PageId> next;
  std::optional<PageId> merging_child;
  bool merging = false;
  IVec lo;
  IVec hi;  // empty: no upper bound
  Data data = Leaf{};

  bool is_leaf() const noexcept { return std::holds_alternative<Leaf>(data); }
  bool is_index() const noexcept { return std::holds_alternative<Index>(data); }
  const std::vector<IVec>& keys() const noexcept;
  std::size_t len() const noexcept { return keys().size(); }
  const Leaf& leaf() const { return std::get<Leaf>(data); }
  const Index& index() const { return std::get<Index>(data); }

  // The first prefix_len bytes of lo.
  std::span<const std::uint8_t> prefix() const noexcept { return lo.bytes().first(prefix_len); }

  // Applies one link in place. A link that breaks an invariant stops the process.
  void apply_link(const Link& link);

  // Checks lo <= key < hi and returns the key's stored form (a view into key).
  std::span<const std::uint8_t> assert_key_in_node(std::span<const std::uint8_t> key) const;

  // For an index node: position and page of the child whose range holds the full key; 0 is the
  // leftmost child. `packed`, when given, holds this node's keys packed for searching.
  std::pair<std::size_t, PageId> index_next_node(std::span<const std::uint8_t> key,
                                                 const KeySearch* packed = nullptr) const;

  // For a leaf: the stored key and value under the full key, by reference, or none. The caller
  // guarantees the key lies in the node's range.
  std::optional<std::pair<const IVec*, const IVec*>> leaf_pair_for_key(
      std::span<const std::uint8_t> key) const;

  // Node { prefix_len: 0, next: None, merging_child: None, merging: false, lo: [], hi: [],
  // data: Leaf(Leaf { keys: [], values: [] }) }
  std::string debug() const;

  friend bool operator==(const Node&, const Node&) = default;
};

std::string data_debug(const Data& data);

}  // namespace dravo
