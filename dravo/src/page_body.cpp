/*
 * Converts page updates to log body bytes and back. For each kind of body, the size function and
 * the writer must cover the same fields, and the reader must take them in the order written, so a
 * format change touches all three together. The update functions at the end dispatch to these: by
 * the update's own type when sizing and writing, by the message kind when reading, since a body
 * doesn't say which kind of update it holds. Readers stop at the first field that fails and return
 * its error.
 */
#include "page_body.hpp"

#include "fatal.hpp"

namespace dravo {

using pagecache::MessageKind;
using pagecache::Update;

namespace {

// Rewraps an error so that a failed read of one type can be returned from a function that yields
// another. Call it only on a result that holds no value.
template <class T>
tl::unexpected<Error> pass(const tl::expected<T, Error>& r) {
  return tl::make_unexpected(r.error());
}

}  // namespace

std::size_t node_serialized_size(const Node& node) noexcept {
  // Absent page ids are sized as 0 because node_serialize writes them as 0. The 2 covers the
  // merging and prefix_len bytes, and the lone 1 is the byte that tells a leaf from an index.
  std::size_t n = varint_size(node.next.value_or(0)) + varint_size(node.merging_child.value_or(0)) +
                  2 + ivec_serialized_size(node.lo) + ivec_serialized_size(node.hi) + 1 +
                  varint_size(node.len());
  if (const Leaf* l = std::get_if<Leaf>(&node.data)) {
    for (const IVec& k : l->keys) n += ivec_serialized_size(k);
    for (const IVec& v : l->values) n += ivec_serialized_size(v);
  } else {
    const Index& ix = std::get<Index>(node.data);
    for (const IVec& k : ix.keys) n += ivec_serialized_size(k);
    for (PageId p : ix.pointers) n += varint_size(p);
  }
  return n;
}

void node_serialize(const Node& node, ByteWriter& out) noexcept {
  // Zero stands for no page in both ids, so a link to page 0 would read back as none.
  out.varint(node.next.value_or(0));
  out.varint(node.merging_child.value_or(0));
  out.u8(node.merging ? 1 : 0);
  out.u8(node.prefix_len);
  ivec_serialize(node.lo, out);
  ivec_serialize(node.hi, out);
  if (const Leaf* l = std::get_if<Leaf>(&node.data)) {
    // A single count is written for both lists, so a reader could not tell where the values end if
    // the lengths differed.
    DRAVO_ASSERT(l->keys.size() == l->values.size());
    out.u8(0);
    out.varint(l->keys.size());
    // The whole key list comes before the first value, not key and value in turn; node_deserialize
    // reads two lists accordingly.
    for (const IVec& k : l->keys) ivec_serialize(k, out);
    for (const IVec& v : l->values) ivec_serialize(v, out);
  } else {
    const Index& ix = std::get<Index>(node.data);
    DRAVO_ASSERT(ix.keys.size() == ix.pointers.size());
    out.u8(1);
    out.varint(ix.keys.size());
    for (const IVec& k : ix.keys) ivec_serialize(k, out);
    for (PageId p : ix.pointers) out.varint(p);
  }
}

tl::expected<Node, Error> node_deserialize(std::span<const std::uint8_t> body) {
  ByteReader in(body);
  Node node;
  // Each read moves the same cursor forward, so these statements can't be reordered. Every result
  // is tested before the next read, and the node is filled in only once the header has decoded.
  auto next = in.varint();
  if (!next) return pass(next);
  auto merging_child = in.varint();
  if (!merging_child) return pass(merging_child);
  auto merging = in.u8();
  if (!merging) return pass(merging);
  auto prefix_len = in.u8();
  if (!prefix_len) return pass(prefix_len);
  auto lo = ivec_deserialize(in);
  if (!lo) return pass(lo);
  auto hi = ivec_deserialize(in);
  if (!hi) return pass(hi);
  auto kind = in.u8();
  if (!kind) return pass(kind);
  // Only 0 (leaf) and 1 (index) are ever written. Rejecting the rest here lets the else branch
  // below take index for granted.
  if (*kind > 1) return corruption();
  auto count = in.varint();
  if (!count) return pass(count);

  // Undoes the writer's mapping: 0 becomes an empty optional again, not page 0.
  if (*next != 0) node.next = *next;
  if (*merging_child != 0) node.merging_child = *merging_child;
  node.merging = *merging != 0;
  node.prefix_len = *prefix_len;
  node.lo = std::move(*lo);
  node.hi = std::move(*hi);

  auto keys = ivec_deserialize_list(in, *count);
  if (!keys) return pass(keys);
  // A body whose lists end before `count` items was not written by the engine: every later
  // lookup would index past the shorter list.
  if (keys->size() != *count) return corruption();
  if (*kind == 0) {
    auto values = ivec_deserialize_list(in, *count);
    if (!values) return pass(values);
    if (values->size() != *count) return corruption();
    node.data = Leaf{std::move(*keys), std::move(*values)};
  } else {
    std::vector<PageId> pointers;
    // By now the count has been matched against keys that were really decoded, so a wildly wrong
    // count in the body can't drive this allocation.
    pointers.reserve(keys->size());
    for (std::size_t i = 0; i < keys->size(); ++i) {
      auto p = in.varint();
      if (!p) return pass(p);
      pointers.push_back(*p);
    }
    node.data = Index{std::move(*keys), std::move(pointers)};
  }
  return node;
}

// One tag byte plus the payload. The confirm and the cap have no payload, so the tag is their
// whole body.
std::size_t link_serialized_size(const Link& link) noexcept {
  struct V {
    std::size_t operator()(const Link::Set& s) const {
      return 1 + ivec_serialized_size(s.key) + ivec_serialized_size(s.value);
    }
    std::size_t operator()(const Link::Del& d) const { return 1 + ivec_serialized_size(d.key); }
    std::size_t operator()(const Link::ParentMergeIntention& p) const {
      return 1 + varint_size(p.child);
    }
    std::size_t operator()(const Link::ParentMergeConfirm&) const { return 1; }
    std::size_t operator()(const Link::ChildMergeCap&) const { return 1; }
  };
  return std::visit(V{}, link.repr());
}

void link_serialize(const Link& link, ByteWriter& out) noexcept {
  // The tag is the alternative's position in Link::Repr, so reordering that variant would change
  // the meaning of links already on disk. The cases 0 to 4 in link_deserialize rely on the same
  // order.
  out.u8(link.tag());
  if (const auto* s = link.get_if<Link::Set>()) {
    ivec_serialize(s->key, out);
    ivec_serialize(s->value, out);
  } else if (const auto* d = link.get_if<Link::Del>()) {
    ivec_serialize(d->key, out);
  } else if (const auto* p = link.get_if<Link::ParentMergeIntention>()) {
    out.varint(p->child);
  }
}

tl::expected<Link, Error> link_deserialize(std::span<const std::uint8_t> body) {
  ByteReader in(body);
  auto tag = in.u8();
  if (!tag) return pass(tag);
  switch (*tag) {
    case 0: {
      auto key = ivec_deserialize(in);
      if (!key) return pass(key);
      auto value = ivec_deserialize(in);
      if (!value) return pass(value);
      return Link(Link::Set{std::move(*key), std::move(*value)});
    }
    case 1: {
      auto key = ivec_deserialize(in);
      if (!key) return pass(key);
      return Link(Link::Del{std::move(*key)});
    }
    case 2: {
      auto child = in.varint();
      if (!child) return pass(child);
      return Link(Link::ParentMergeIntention{*child});
    }
    case 3:
      return Link(Link::ParentMergeConfirm{});
    case 4:
      return Link(Link::ChildMergeCap{});
    default:
      return corruption();
  }
}

// No pair count is stored: the pairs simply run to the end of the body, and a map without trees
// takes 0 bytes.
std::size_t meta_serialized_size(const Meta& meta) noexcept {
  std::size_t n = 0;
  for (const auto& [name, pid] : meta.inner) n += ivec_serialized_size(name) + varint_size(pid);
  return n;
}

void meta_serialize(const Meta& meta, ByteWriter& out) noexcept {
  // The map's order fixes the order of the pairs, so equal maps produce equal bytes.
  for (const auto& [name, pid] : meta.inner) {
    ivec_serialize(name, out);
    out.varint(pid);
  }
}

tl::expected<Meta, Error> meta_deserialize(std::span<const std::uint8_t> body) {
  ByteReader in(body);
  Meta meta;
  for (;;) {
    auto pair = name_pid_deserialize(in);
    // The result has two layers. A failed outer one is a decoding error, while an empty inner one
    // is the normal end of the list. The outer must be tested first, as there is no inner value to
    // look at after a failure.
    if (!pair) return pass(pair);
    if (!*pair) break;
    // A repeated name: the later pair wins, whatever the order on disk.
    meta.inner.insert_or_assign(std::move((*pair)->first), (*pair)->second);
  }
  return meta;
}

std::size_t counter_serialized_size(std::uint64_t value) noexcept { return varint_size(value); }

void counter_serialize(std::uint64_t value, ByteWriter& out) noexcept { out.varint(value); }

std::size_t update_serialized_size(const Update& update) noexcept {
  struct V {
    std::size_t operator()(const Link& l) const { return link_serialized_size(l); }
    std::size_t operator()(const Node& n) const { return node_serialized_size(n); }
    // A free mark is told by its message kind alone, so it has no body; the writer below adds
    // nothing for it either.
    std::size_t operator()(const pagecache::FreeMark&) const { return 0; }
    std::size_t operator()(const pagecache::CounterValue& c) const {
      return counter_serialized_size(c.value);
    }
    std::size_t operator()(const Meta& m) const { return meta_serialized_size(m); }
  };
  return std::visit(V{}, update.repr());
}

void update_serialize(const Update& update, ByteWriter& out) noexcept {
  struct V {
    // Held by reference so that every overload writes through the caller's own writer and its
    // position carries on.
    ByteWriter& out;
    void operator()(const Link& l) const { link_serialize(l, out); }
    void operator()(const Node& n) const { node_serialize(n, out); }
    void operator()(const pagecache::FreeMark&) const {}
    void operator()(const pagecache::CounterValue& c) const { counter_serialize(c.value, out); }
    void operator()(const Meta& m) const { meta_serialize(m, out); }
  };
  std::visit(V{out}, update.repr());
}

MessageKind update_message_kind(const Update& update) noexcept {
  // There is no default case, so compilers that check enum switches can point out a kind added
  // later. The return after the switch is reached only for a value outside the listed kinds.
  switch (update.kind()) {
    case Update::Kind::Link:
      return MessageKind::InlineLink;
    case Update::Kind::Node:
      return MessageKind::InlineNode;
    case Update::Kind::Free:
      return MessageKind::Free;
    case Update::Kind::Counter:
      return MessageKind::Counter;
    case Update::Kind::Meta:
      return MessageKind::InlineMeta;
  }
  return MessageKind::Corrupted;
}

tl::expected<Update, Error> update_deserialize(MessageKind kind,
                                               std::span<const std::uint8_t> body) {
  switch (kind) {
    // The body isn't looked at for this kind.
    case MessageKind::Free:
      return tl::expected<Update, Error>(tl::in_place, pagecache::FreeMark{});
    case MessageKind::Counter: {
      // Bytes after the value are ignored.
      std::span<const std::uint8_t> in = body;
      auto v = varint_decode(in);
      if (!v) return pass(v);
      return tl::expected<Update, Error>(tl::in_place, pagecache::CounterValue{*v});
    }
    case MessageKind::InlineMeta:
    // Inline and blob kinds share a reader because the body has the same format wherever it is
    // stored.
    case MessageKind::BlobMeta: {
      auto m = meta_deserialize(body);
      if (!m) return pass(m);
      return tl::expected<Update, Error>(tl::in_place, std::move(*m));
    }
    case MessageKind::InlineNode:
    case MessageKind::BlobNode: {
      auto n = node_deserialize(body);
      if (!n) return pass(n);
      return tl::expected<Update, Error>(tl::in_place, std::move(*n));
    }
    case MessageKind::InlineLink:
    case MessageKind::BlobLink: {
      auto l = link_deserialize(body);
      if (!l) return pass(l);
      return tl::expected<Update, Error>(tl::in_place, std::move(*l));
    }
    // Also catches kind values that match no enumerator, as can happen when the kind comes from a
    // raw byte.
    default:
      return corruption();
  }
}

}  // namespace dravo
