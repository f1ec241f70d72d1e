/*
 * Exercises single nodes in memory: helpers build a leaf or an index node from literal keys, a
 * Link is applied to it in place, and the resulting keys, values, pointers or debug text are
 * compared. The prefix tests come first because a node keeps its keys without their first
 * prefix_len bytes, and bounds and lookups depend on that split. A seeded random run then holds a
 * leaf against std::map, and death tests pin the messages that stop a misused node.
 */
#include "node.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "prefix.hpp"

namespace dravo {
namespace {

// The span borrows the characters, so a temporary string passed here lasts only until the end of
// the full expression that calls it.
std::span<const std::uint8_t> b(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Keys are stored in the order given, so callers pass them sorted. Each value is "v" plus its key
// ("abd" gets "vabd"), which lets a lookup test tell which entry it hit.
Node leaf(std::vector<std::string> keys) {
  Node n;
  Leaf l;
  for (auto& k : keys) {
    l.keys.emplace_back(k);
    l.values.emplace_back("v" + k);
  }
  n.data = std::move(l);
  return n;
}

// Keys and children pair up by position, so both lists need the same length and the keys must be
// sorted.
Node index_node(std::vector<std::string> keys, std::vector<PageId> children) {
  Node n;
  Index ix;
  for (auto& k : keys) ix.keys.emplace_back(k);
  ix.pointers = std::move(children);
  n.data = std::move(ix);
  return n;
}

// Returns the keys as stored: with prefix_len 5, "file:b" shows up as "b".
std::vector<std::string> keys_of(const Node& n) {
  std::vector<std::string> out;
  for (const IVec& k : n.keys()) out.push_back(k.to_string());
  return out;
}

TEST(Prefix, RebuildAndConcat) {
  // skip counts bytes of the joined key "file:xyz". 3 ends inside the prefix and leaves "e:xyz", 7
  // uses up the prefix and two bytes of the rest, and 8 or more leaves nothing.
  struct {
    std::size_t skip;
    const char* want;
  } cases[] = {{0, "file:xyz"}, {7, "z"}, {3, "e:xyz"}, {8, ""}, {100, ""}, {5, "xyz"}};
  for (const auto& c : cases) {
    EXPECT_EQ(rebuild_key_from_prefix(b("file:"), b("xyz"), c.skip).to_string(), c.want) << c.skip;
  }
  EXPECT_EQ(prefix_concat(b("file:"), b("q")).to_string(), "file:q");
  // 17 + 6 = 23 bytes no longer fit inline, while 16 + 6 = 22 below still do, so the pair marks
  // the exact boundary.
  IVec full = prefix_concat(b(std::string(17, 'p')), b("abcdef"));
  EXPECT_EQ(full.size(), 23u);
  EXPECT_FALSE(full.is_inline());
  EXPECT_TRUE(prefix_concat(b(std::string(16, 'p')), b("abcdef")).is_inline());

  Node n = leaf({});
  n.lo = IVec("file:abc");
  n.prefix_len = 5;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(n.prefix().data()), n.prefix().size()),
            "file:");
  // Takes the full key, checks it against lo and hi, and returns the part after the prefix. hi was
  // never set here, and an unset hi puts no upper limit on the key.
  auto stored = n.assert_key_in_node(b("file:xyz"));
  EXPECT_EQ(std::string(stored.begin(), stored.end()), "xyz");
}

TEST(Node, SetAndDelOnALeaf) {
  struct Case {
    const char* name;
    std::vector<std::string> start;
    Link link;
    std::vector<std::string> want;
  };
  Case cases[] = {
      {"insert in the middle", {"b", "d"}, Link::Set{IVec("c"), IVec("x")}, {"b", "c", "d"}},
      {"insert at 0", {"b", "d"}, Link::Set{IVec("a"), IVec("x")}, {"a", "b", "d"}},
      {"append", {"b", "d"}, Link::Set{IVec("e"), IVec("x")}, {"b", "d", "e"}},
      {"replace", {"b", "d"}, Link::Set{IVec("d"), IVec("x")}, {"b", "d"}},
      {"prefix is not a match", {"abc"}, Link::Set{IVec("ab"), IVec("x")}, {"ab", "abc"}},
      {"del present", {"b", "d"}, Link::Del{IVec("b")}, {"d"}},
      {"del absent", {"b", "d"}, Link::Del{IVec("c")}, {"b", "d"}},
      {"del on empty", {}, Link::Del{IVec("c")}, {}},
  };
  for (auto& c : cases) {
    Node n = leaf(c.start);
    n.apply_link(c.link);
    EXPECT_EQ(keys_of(n), c.want) << c.name;
    // Keys and values are parallel lists, so a link that changed only one of them would shift
    // every later pair.
    EXPECT_EQ(n.leaf().values.size(), n.leaf().keys.size()) << c.name;
    // The key list cannot show that "replace" worked, as it is the same before and after; only the
    // value going from "vd" to "x" does.
    if (const auto* s = c.link.get_if<Link::Set>()) {
      auto pair = n.leaf_pair_for_key(s->key.bytes());
      ASSERT_TRUE(pair) << c.name;
      EXPECT_EQ(*pair->second, IVec("x")) << c.name;
    }
  }
}

TEST(Node, SetRespectsTheStoredFormOfHi) {
  Node n = leaf({"b"});
  n.lo = IVec("file:a");
  n.hi = IVec("file:m");
  n.prefix_len = 5;
  // A Set carries the key in stored form, so it is compared with hi minus its first five bytes,
  // "m". "c" is below that; "m" itself is refused because hi is exclusive.
  n.apply_link(Link::Set{IVec("c"), IVec("x")});
  EXPECT_EQ(keys_of(n), (std::vector<std::string>{"b", "c"}));
  EXPECT_DEATH(n.apply_link(Link::Set{IVec("m"), IVec("x")}),
               "assertion failed: \\*key < self.hi\\[self.prefix_len as usize..\\]");
}

TEST(Node, MergeIntentionThenConfirm) {
  Node n = index_node({"", "m", "t"}, {10, 11, 12});
  n.apply_link(Link::ParentMergeIntention{11});
  EXPECT_EQ(n.merging_child, std::optional<PageId>(11));
  // Confirm drops pointer 11 together with the key at the same position, "m". Keys from "m" up to
  // "t" then route to child 10.
  n.apply_link(Link::ParentMergeConfirm{});
  EXPECT_EQ(keys_of(n), (std::vector<std::string>{"", "t"}));
  EXPECT_EQ(n.index().pointers, (std::vector<PageId>{10, 12}));
  EXPECT_FALSE(n.merging_child);
}

// The chosen entry is the last one whose key is not above the search key: "p" lies between "m" and
// "t", so it goes to index 1.
TEST(Node, IndexNextNode) {
  Node n = index_node({"", "m", "t"}, {10, 11, 12});
  struct {
    const char* key;
    std::size_t index;
    PageId child;
  } cases[] = {{"a", 0, 10}, {"", 0, 10}, {"m", 1, 11}, {"p", 1, 11}, {"t", 2, 12}, {"z", 2, 12}};
  for (const auto& c : cases) {
    auto [i, child] = n.index_next_node(b(c.key));
    EXPECT_EQ(i, c.index) << c.key;
    EXPECT_EQ(child, c.child) << c.key;
  }
}

TEST(Node, LeafPairForKey) {
  Node n = leaf({"abc", "abd"});
  EXPECT_FALSE(n.leaf_pair_for_key(b("ab"))) << "a proper prefix is no match";
  EXPECT_FALSE(n.leaf_pair_for_key(b("abcd")));
  auto p = n.leaf_pair_for_key(b("abd"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->second, IVec("vabd"));
  EXPECT_FALSE(leaf({}).leaf_pair_for_key(b("x")));
}

TEST(Node, RandomLinksMatchAnOrderedMap) {
  // The fixed seed makes a failure repeatable. One to three letters out of four give only 84
  // possible keys, so 3000 steps often replace keys and delete both present and absent ones.
  std::mt19937 rng(11);
  Node n = leaf({});
  std::map<std::string, std::string> model;
  for (int i = 0; i < 3000; ++i) {
    std::string k(1 + rng() % 3, 'a');
    for (char& ch : k) ch = static_cast<char>('a' + rng() % 4);
    if (rng() % 3 == 0) {
      n.apply_link(Link::Del{IVec(k)});
      model.erase(k);
    } else {
      std::string v = std::to_string(i);
      n.apply_link(Link::Set{IVec(k), IVec(v)});
      model[k] = v;
    }
  }
  // Must stop on a mismatch, since the loop below indexes the node by the model's position. The
  // map iterates in sorted order, so this also checks the leaf's ordering.
  ASSERT_EQ(n.len(), model.size());
  std::size_t i = 0;
  for (const auto& [k, v] : model) {
    EXPECT_EQ(n.leaf().keys[i].to_string(), k);
    EXPECT_EQ(n.leaf().values[i].to_string(), v);
    ++i;
  }
}

// Key and value bytes print as decimal numbers: "va" becomes [118, 97].
TEST(Node, DebugForms) {
  Node n = leaf({"a"});
  n.next = 7;
  EXPECT_EQ(
      n.debug(),
      "Node { prefix_len: 0, next: Some(7), merging_child: None, merging: false, lo: [], hi: [], "
      "data: Leaf(Leaf { keys: [[97]], values: [[118, 97]] }) }");
  EXPECT_EQ(
      index_node({""}, {3}).debug(),
      "Node { prefix_len: 0, next: None, merging_child: None, merging: false, lo: [], hi: [], "
      "data: Index(Index { keys: [[]], pointers: [3] }) }");
  EXPECT_EQ(Link(Link::Set{IVec("k"), IVec("v")}).debug(), "Set([107], [118])");
  EXPECT_EQ(Link(Link::Del{IVec("k")}).debug(), "Del([107])");
  EXPECT_EQ(Link(Link::ParentMergeIntention{5}).debug(), "ParentMergeIntention(5)");
  EXPECT_EQ(Link(Link::ParentMergeConfirm{}).debug(), "ParentMergeConfirm");
  EXPECT_EQ(Link(Link::ChildMergeCap{}).debug(), "ChildMergeCap");
}

TEST(NodeDeathTest, BrokenInvariantsStop) {
  struct Case {
    const char* name;
    Node node;
    std::optional<Link> link;  // none: the check is a lookup
    const char* text;
  };
  Node capped = leaf({"a"});
  capped.apply_link(Link::ChildMergeCap{});
  Node merging_ix = index_node({"", "m"}, {1, 2});
  // Set directly, so that the intention in the table is the second merge this node sees.
  merging_ix.merging_child = 2;
  Case cases[] = {
      {"link after cap", capped, Link::Set{IVec("b"), IVec("x")},
       "somehow a link was applied to a node after it was merged"},
      {"set on index", index_node({""}, {3}), Link::Set{IVec("b"), IVec("x")},
       "tried to Set a value to an index"},
      {"del on index", index_node({""}, {3}), Link::Del{IVec("b")},
       "tried to attach a Del to an Index chain"},
      {"second intention", merging_ix, Link::ParentMergeIntention{1},
       "which is already merging another child"},
      {"confirm without intention", index_node({""}, {3}), Link::ParentMergeConfirm{},
       "assertion failed: self.merging_child.is_some\\(\\)"},
  };
  // Each death check runs its statement in a child process, so the nodes here stay unchanged. All
  // five rows carry a link, which the dereference needs.
  for (auto& c : cases) {
    EXPECT_DEATH(c.node.apply_link(*c.link), c.text) << c.name;
  }
  EXPECT_DEATH((void)leaf({}).index_next_node(b("a")), "index_next_node called on leaf");
  // "a" sorts before the only key "m", so no entry can take it; an index needs a first key at or
  // below whatever is searched.
  EXPECT_DEATH((void)index_node({"m"}, {3}).index_next_node(b("a")), "failed to traverse index");
  EXPECT_DEATH((void)index_node({""}, {3}).leaf_pair_for_key(b("a")),
               "leaf_pair_for_key called on index node");
  // The node covers "c" up to but not including "f": "a" fails the lower check and "f" itself the
  // upper one.
  Node bounded = leaf({});
  bounded.lo = IVec("c");
  bounded.hi = IVec("f");
  EXPECT_DEATH((void)bounded.assert_key_in_node(b("a")), "assertion failed: \\*self.lo <= \\*key");
  EXPECT_DEATH((void)bounded.assert_key_in_node(b("f")), "assertion failed: \\*self.hi > \\*key");
}

}  // namespace
}  // namespace dravo
