/*
 * Cuts a full node's keys at the middle and brings the new right page into the tree through
 * successive compare-and-swaps. The halves are computed and checked as plain copies before a page
 * is touched. Then the right half gets a page, the left half replaces the old node, and last the
 * split point goes into the parent or, without one, into a new root. Replacing the old node is the
 * moment the split takes effect: a thread that loses there gives its right page back, while a race
 * lost higher up leaves a tree that still works.
 */
#include "tree_split.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "fatal.hpp"
#include "log_targets.hpp"
#include "logging/log.hpp"
#include "prefix.hpp"

namespace dravo {

namespace {

// prefix_len is a single byte, so a longer common head counts as 255 and the rest stays in the
// stored keys.
std::uint8_t capped(std::size_t n) {
  return static_cast<std::uint8_t>(std::min<std::size_t>(n, 255));
}

std::vector<IVec>& keys_of(Node& node) {
  return std::visit([](auto& d) -> std::vector<IVec>& { return d.keys; }, node.data);
}

// Re-encodes every stored key of `node` from its old prefix (old_prefix) for a new prefix length.
void reencode(Node& node, KeyBytes old_prefix, std::uint8_t new_len) {
  for (IVec& k : keys_of(node)) k = rebuild_key_from_prefix(old_prefix, k.bytes(), new_len);
  node.prefix_len = new_len;
}

// Stops the process on a broken half, before the half can reach a page. An empty hi means no upper
// bound. The split point bounds each half on one side, so lo and hi can't both be empty.
void check_half(const Node& node) {
  auto stop = [&](std::string_view what) {
    fatal(fmt::format("assertion failed: {}: {}", what, node.debug()));
  };
  if (node.lo.empty() && node.hi.empty()) stop("!(self.lo.is_empty() && self.hi.is_empty())");
  if (!node.hi.empty() && !(node.lo < node.hi)) stop("self.lo < self.hi");
  if (node.prefix_len > node.lo.size() || node.prefix_len > node.hi.size())
    stop("prefix_len within bounds");
  if (node.prefix_len != 0 && (node.lo.empty() || node.hi.empty()))
    stop("prefix_len == 0 on an open side");
  // Reads as many bytes of hi as the prefix has, which is in range only because the length check
  // above comes first.
  if (!std::equal(node.prefix().begin(), node.prefix().end(), node.hi.bytes().begin()))
    stop("hi shares the prefix");
  const auto& keys = node.keys();
  if (keys.empty()) return;
  // Keys are ascending, so the first and last bound them all.
  const IVec first = prefix_concat(node.prefix(), keys.front().bytes());
  const IVec last = prefix_concat(node.prefix(), keys.back().bytes());
  if (first < node.lo) stop("*self.lo <= *key");
  if (!node.hi.empty() && !(last < node.hi)) stop("*self.hi > *key");
}

}  // namespace

SplitHalves split_halves(const Node& node) {
  SplitHalves out{node, Node{}, IVec()};
  Node& left = out.left;
  Node& right = out.right;
  const std::size_t n = node.len();
  // With 17 keys, 9 stay and 8 move. Fewer than 3 keys can't be split this way.
  const std::size_t stay = n / 2 + 1;
  DRAVO_ASSERT(stay < n);  // both halves keep keys (a descent splits only nodes over 16)
  const std::uint8_t p = node.prefix_len;
  // Points into the unchanged input node, so the bytes stay valid while both halves are
  // re-encoded.
  const auto old_prefix = node.lo.bytes().first(p);

  // Keys and their values or pointers are cut at the same position, which keeps them paired by
  // index.
  std::visit(
      [&](auto& d) {
        using D = std::decay_t<decltype(d)>;
        D moved;
        moved.keys.assign(d.keys.begin() + static_cast<std::ptrdiff_t>(stay), d.keys.end());
        d.keys.resize(stay);
        if constexpr (std::is_same_v<D, Leaf>) {
          moved.values.assign(d.values.begin() + static_cast<std::ptrdiff_t>(stay), d.values.end());
          d.values.resize(stay);
          // The shortest head of the right half's first key that is above the left half's last.
          const auto r = moved.keys.front().bytes();
          // With prefix "a", stored keys "pple" and "pricot" share one byte, so j is 2 and the
          // split point is "apr".
          const std::size_t j = common_head(d.keys.back().bytes(), r) + 1;
          out.split_point = prefix_concat(old_prefix, r.first(std::min(j, r.size())));
        } else {
          moved.pointers.assign(d.pointers.begin() + static_cast<std::ptrdiff_t>(stay),
                                d.pointers.end());
          d.pointers.resize(stay);
          // An index keeps the whole key: with a shortened one, a search between the split point
          // and the first key would enter the right half and find no pointer for it.
          out.split_point = prefix_concat(old_prefix, moved.keys.front().bytes());
        }
        right.data = std::move(moved);
      },
      left.data);
  if (out.split_point.empty()) fatal("assertion failed: !split_point.is_empty()");

  right.lo = out.split_point;
  right.hi = node.hi;
  right.next = node.next;
  right.prefix_len = p;
  // A narrower range can only share a longer head, so the prefix never shrinks. For lo "ab", hi
  // "apz" and split point "apr", the old length 1 becomes 2 on the right, where "pricot" is stored
  // as "ricot"; the left keeps 1. Without an upper bound nothing is shared, hence 0.
  const std::uint8_t right_len =
      node.hi.empty() ? 0 : capped(common_head(out.split_point.bytes(), node.hi.bytes()));
  if (right_len < p) {
    fatal(fmt::format(
        "new prefix length {} should be greater than or equal to the old prefix length {}",
        right_len, p));
  }
  if (right_len != p) reencode(right, old_prefix, right_len);

  left.hi = out.split_point;
  left.next.reset();
  const std::uint8_t left_len = capped(common_head(node.lo.bytes(), out.split_point.bytes()));
  if (left_len != p) reencode(left, old_prefix, left_len);

  check_half(left);
  check_half(right);
  return out;
}

tl::expected<void, Error> split_node(const TreeCore& tree, const View& view,
                                     const std::optional<View>& parent, PageId root_id,
                                     Guard& guard) {
  LOG_TRACE(kTreeLog, "splitting node {}", view.pid);
  auto& pc = tree.pc();
  SplitHalves halves = split_halves(view.node());

  // The right page comes first because the left half must name its id in next by the time other
  // threads can see it.
  auto right = pc.allocate_page(pagecache::Update(std::move(halves.right)), guard);
  if (!right) return tl::unexpected(right.error());
  const PageId right_pid = right->first;
  halves.left.next = right_pid;

  auto replaced = pc.replace_page(view.pid, view.node_view, std::move(halves.left), guard);
  if (!replaced) return tl::unexpected(replaced.error());
  if (!pagecache::cas_won(*replaced)) {
    // Another thread changed the node first; nobody knows the right half.
    auto freed = pc.free_page(right_pid, right->second, guard);
    if (!freed) return tl::unexpected(freed.error());
    if (!std::holds_alternative<pagecache::PageView>(*freed))
      fatal("could not free allocated page");
    return {};
  }

  if (!parent) {
    // A hoist lost to another thread returns false and is ignored, since the halves are already
    // linked through next.
    auto hoisted = root_hoist(tree, root_id, right_pid, halves.split_point, guard);
    if (!hoisted) return tl::unexpected(hoisted.error());
    return {};
  }
  // Edits a copy; the swap below succeeds only if the parent is still the version that was read.
  Node copy = parent->node();
  if (parent_split(copy, halves.split_point.bytes(), right_pid)) {
    auto r = pc.replace_page(parent->pid, parent->node_view, std::move(copy), guard);
    if (!r) return tl::unexpected(r.error());
    // A lost race is repaired by a later descent through the left half.
  }
  return {};
}

bool parent_split(Node& node, KeyBytes key, PageId child) {
  auto* index = std::get_if<Index>(&node.data);
  if (index == nullptr) fatal("tried to attach a ParentSplit to a Leaf chain");
  // The caller passes a full key that starts with this node's prefix; only its length is checked
  // here.
  DRAVO_ASSERT(key.size() >= node.prefix_len);
  const KeyBytes probe = key.subspan(node.prefix_len);
  auto it = std::lower_bound(
      index->keys.begin(), index->keys.end(), probe,
      [](const IVec& k, KeyBytes p) { return IVec::compare_bytes(k.bytes(), p) < 0; });
  if (it != index->keys.end() && IVec::compare_bytes(it->bytes(), probe) == 0) {
    LOG_DEBUG("dravo::node",
              "parent_split skipped because parent already contains child at split point due to "
              "deep race");
    return false;
  }
  // Taken before the insert, which invalidates the iterator. Entering "c" for page 9 into keys
  // ["", "g"] with pointers [3, 5] gives ["", "c", "g"] and [3, 9, 5].
  const auto at = it - index->keys.begin();
  index->keys.insert(it, IVec(probe));
  index->pointers.insert(index->pointers.begin() + at, child);
  return true;
}

tl::expected<bool, Error> root_hoist(const TreeCore& tree, PageId from, PageId to,
                                     const IVec& separator, Guard& guard) {
  auto& pc = tree.pc();
  Node root;
  // The empty key sorts below all others, so whatever is less than the separator leads to `from`.
  root.data = Index{{IVec(), separator}, {from, to}};
  auto page = pc.allocate_page(pagecache::Update(std::move(root)), guard);
  if (!page) return tl::unexpected(page.error());
  const PageId new_root = page->first;
  LOG_DEBUG(kTreeLog, "allocated pid {} in root_hoist", new_root);

  // META decides the race: the root id in memory moves only after this swap is won, so losers
  // never publish.
  auto cas = pc.cas_tree_root(tree.name(), from, new_root, guard);
  if (!cas) return tl::unexpected(cas.error());
  if (std::holds_alternative<std::monostate>(*cas)) {
    LOG_DEBUG(kTreeLog, "root hoist from {} to {} successful", from, new_root);
    tree.publish_root(from, new_root);
    return true;
  }
  const auto& actual = std::get<std::optional<PageId>>(*cas);
  LOG_DEBUG(kTreeLog, "root hoist from {} to {} failed: Err({})", from, new_root,
            actual ? fmt::format("Some({})", *actual) : std::string("None"));
  auto freed = pc.free_page(new_root, page->second, guard);
  if (!freed) return tl::unexpected(freed.error());
  // No other thread was given this page id, so failing to free it means broken state and stops the
  // process.
  if (!std::holds_alternative<pagecache::PageView>(*freed)) fatal("could not free allocated page");
  return false;
}

}  // namespace dravo
