#include "iter.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "concurrency_control.hpp"
#include "fatal.hpp"
#include "logging/log.hpp"
#include "metrics.hpp"
#include "prefetch.hpp"
#include "prefix.hpp"

namespace dravo {

namespace {

constexpr std::uint64_t kMaxIterPasses = 1'000'000;

// A key just below lo, where a seek to the left starts.
IVec seek_below(const IVec& lo) {
  std::vector<std::uint8_t> k = lo.to_vector();
  if (k.back() == 0) {
    k.pop_back();
  } else {
    --k.back();
    k.insert(k.end(), 4, 0xFF);
  }
  return IVec(k);
}

// The node on page pid as it is in memory now, if it is a leaf; nothing is read from disk and no
// access is recorded. The caller is pinned.
const Node* resident_leaf(pagecache::PageTable& table, PageId pid) {
  const pagecache::Page* page = pagecache::PageTable::load(table.traverse(pid));
  if (page == nullptr || !page->update || !page->update->is_node()) return nullptr;
  const Node& node = page->update->as_node();
  return node.is_leaf() ? &node : nullptr;
}

// Reaching a right sibling is a chain of dependent misses: its slot, its page, the node's lists,
// each value's buffer. Taking one step of that chain for each of the next three leaves every time
// a copy is taken means each step finds the one before it already fetched, so the misses overlap
// with serving pairs instead of queueing at the next copy. Hints only: nothing read here is kept,
// and a sibling replaced meanwhile costs a wasted fetch. The caller is pinned.
void warm_right(pagecache::PageTable& table, const Node& node) {
  if (!node.next) return;
  const Node* first = resident_leaf(table, *node.next);
  if (first == nullptr) return;
  for (const IVec& v : first->leaf().values) __builtin_prefetch(v.data(), 1);
  if (!first->next) return;
  const Node* second = resident_leaf(table, *first->next);
  if (second == nullptr) return;
  const Leaf& leaf = second->leaf();
  prefetch_span(leaf.keys.data(), leaf.keys.size());
  prefetch_span(leaf.values.data(), leaf.values.size());
  __builtin_prefetch(second->hi.data());
  if (!second->next) return;
  const pagecache::Page* third = pagecache::PageTable::load(table.traverse(*second->next));
  if (third != nullptr) prefetch_span(third, 1);
}

// A caller reads the values it is served, and a value's end lies in other lines than its start,
// which the copy fetches. Fetching the end this many pairs ahead overlaps that miss with serving.
constexpr std::size_t kValueEndLead = 4;

void prefetch_end(const IVec& value) {
  if (!value.empty()) __builtin_prefetch(value.data() + value.size() - 1);
}

// A page that fails to read for these reasons is damaged or lost on disk; anything else (a dropped
// tree, a bug) is no page's fault.
bool is_read_damage(const Error& e) {
  return e.is(Error::Kind::Corruption) || e.is(Error::Kind::Io);
}

struct UnreadablePage {
  PageId pid = 0;
  IVec lo;
  IVec hi;  // empty: no upper bound
  Error error;
};

// The page on the way down to key that does not read, with the range its parent's separators give
// it (the whole key space for the root). Reads only: no descent repairs are made. None when every
// page on the way reads, or the way is not clear (a page changed under the walk).
std::optional<UnreadablePage> find_unreadable_page(const TreeCore& tree, KeyBytes key,
                                                   Guard& guard) {
  PageId cursor = tree.root();
  IVec lo, hi;
  for (std::uint64_t step = 0; step < kMaxIterPasses; ++step) {
    auto page = tree.pc().get_page(cursor, guard);
    if (!page) {
      if (!is_read_damage(page.error())) return std::nullopt;
      return UnreadablePage{cursor, lo, hi, page.error()};
    }
    if (!*page) return std::nullopt;
    const Node& node = pagecache::page_view_as_node(**page);
    if (!node.lo.empty() && IVec::compare_bytes(key, node.lo.bytes()) < 0) return std::nullopt;
    if (!node.hi.empty() && IVec::compare_bytes(key, node.hi.bytes()) >= 0) {
      // A split whose parent entry is missing: the right half lies within the same range.
      if (!node.next) return std::nullopt;
      cursor = *node.next;
      lo = node.hi;
      if (!hi.empty() && !(lo < hi)) hi = IVec();
      continue;
    }
    if (node.is_leaf()) return std::nullopt;
    const auto [i, child] = node.index_next_node(key);
    const Index& index = node.index();
    lo = i == 0 ? node.lo : prefix_concat(node.prefix(), index.keys[i].bytes());
    hi = i + 1 < index.keys.size() ? prefix_concat(node.prefix(), index.keys[i + 1].bytes())
                                   : node.hi;
    cursor = child;
  }
  return std::nullopt;
}

}  // namespace

std::string Bound::debug() const {
  switch (kind) {
    case Kind::Included:
      return "Included(" + key.debug() + ")";
    case Kind::Excluded:
      return "Excluded(" + key.debug() + ")";
    case Kind::Unbounded:
      break;
  }
  return "Unbounded";
}

IterCore::Cached IterCore::copy_from(const Node& node, std::size_t at) const {
  const Leaf& leaf = node.leaf();
  std::size_t end = leaf.keys.size();
  // The rightmost leaf ends every range. Otherwise the range ends inside this leaf when hi_ lies
  // below its hi (or, Excluded, at it: the next leaf starts at hi_).
  bool ends_range = node.hi.empty();
  if (hi_.has_key() && (node.hi.empty() || hi_.key < node.hi ||
                        (hi_.kind == Bound::Kind::Excluded && hi_.key == node.hi))) {
    ends_range = true;
    const KeyBytes prefix = node.prefix();
    const bool included = hi_.kind == Bound::Kind::Included;
    auto in_range = [&](const IVec& stored) {
      const auto order = compare_with_prefix(prefix, stored.bytes(), hi_.key.bytes());
      return included ? order <= 0 : order < 0;
    };
    end = static_cast<std::size_t>(
        std::partition_point(leaf.keys.begin() + static_cast<std::ptrdiff_t>(at), leaf.keys.end(),
                             in_range) -
        leaf.keys.begin());
  }

  Cached copy;
  copy.node.prefix_len = node.prefix_len;
  copy.node.next = node.next;
  copy.node.lo = node.lo;
  copy.node.hi = node.hi;
  Leaf& out = std::get<Leaf>(copy.node.data);
  const auto first = static_cast<std::ptrdiff_t>(at), last = static_cast<std::ptrdiff_t>(end);
  out.keys.assign(leaf.keys.begin() + first, leaf.keys.begin() + last);
  // Taking a share of each value is a locked increment on a buffer that may be out of cache;
  // fetching them all first lets those misses overlap instead of queueing.
  for (std::size_t i = at; i < end; ++i) __builtin_prefetch(leaf.values[i].data(), 1);
  for (std::size_t i = at; i < std::min(end, at + kValueEndLead); ++i) prefetch_end(leaf.values[i]);
  out.values.assign(leaf.values.begin() + first, leaf.values.begin() + last);
  copy.ends_range = ends_range;
  return copy;
}

bool IterCore::skip_unreadable(KeyBytes key, const Error& error, Guard& guard) {
  if (damage_ != ScanDamage::Skip || !is_read_damage(error)) return false;
  auto bad = find_unreadable_page(*tree_, key, guard);
  if (!bad) return false;
  // Clipped to what the scan still has to cover, so every key is reported once at most.
  IVec lo = bad->lo;
  if (lo_.has_key() && lo < lo_.key) lo = lo_.key;
  std::optional<IVec> hi;
  if (!bad->hi.empty()) hi = bad->hi;
  if (hi_.has_key() && (!hi || hi_.key < *hi)) hi.reset();
  if (hi && !(lo < *hi)) return false;  // nothing left of it to pass over: the walk is stuck
  LOG_WARN("dravo::tree", "scan passes over unreadable page {} holding keys from {} to {}: {}",
           bad->pid, lo.debug(), hi ? hi->debug() : std::string("the end"), bad->error.display());
  skipped_.push_back(SkippedRange{lo, hi, bad->pid, bad->error});
  if (hi) {
    lo_ = Bound::included(*hi);
  } else {
    done_ = true;
  }
  return true;
}

IterCore::Item IterCore::serve() {
  Leaf& leaf = std::get<Leaf>(cached_node_->node.data);
  const std::size_t at = cached_node_->next_at++;
  if (const std::size_t ahead = at + kValueEndLead; ahead < leaf.values.size())
    prefetch_end(leaf.values[ahead]);
  // The copy never serves a position twice: the value moves out rather than being shared.
  return Item{prefix_concat(cached_node_->node.prefix(), leaf.keys[at].bytes()),
              std::move(leaf.values[at])};
}

tl::expected<std::optional<IterCore::Item>, Error> IterCore::next() {
  // Serving from the private copy touches nothing shared: no guard, no concurrency control.
  if (cached_node_) {
    if (cached_node_->next_at < cached_node_->node.leaf().keys.size()) return serve();
    if (cached_node_->ends_range) return std::nullopt;
  }
  (void)metrics_registry_get();
  auto cc = concurrency_control().read();
  Guard guard = epoch::pin();

  // The node the walk stands on: the used-up copy, or a leaf read under this guard; none after a
  // skipped range, until the seek from lo_ at the top of the loop.
  std::optional<Cached> used_up = std::move(cached_node_);
  cached_node_.reset();
  const Node* node_at = used_up ? &used_up->node : nullptr;
  auto seek = [&](KeyBytes key) -> tl::expected<void, Error> {
    auto view = view_for_key(*tree_, key, guard);
    if (!view) {
      if (!skip_unreadable(key, view.error(), guard)) return tl::unexpected(view.error());
      node_at = nullptr;
      return {};
    }
    node_at = &view->node();
    warm_right(tree_->pc().page_table(), *node_at);
    return {};
  };
  const IVec empty;
  auto low_key = [&]() -> const IVec& { return lo_.has_key() ? lo_.key : empty; };

  // Moves on to the right sibling when that still starts where the used-up copy ends, which spares
  // the descent; anything else (a freed, merging or reused page, or an error reading it) is left
  // to the seek from lo_ that follows.
  auto step_right = [&] {
    if (!node_at->next) return;
    auto read = node_view_for_pid(*tree_, *node_at->next, guard);
    if (!read || !*read) return;
    const Node& sibling = (*read)->node();
    if (sibling.merging || !sibling.is_leaf() || sibling.lo != lo_.key) return;
    node_at = &sibling;
    warm_right(tree_->pc().page_table(), sibling);
  };

  // Copies what the range wants of node_at from `at` on, keeps it for the next calls and serves
  // its first pair.
  auto keep_and_serve = [&](std::size_t at) -> std::optional<Item> {
    cached_node_ = copy_from(*node_at, at);
    if (cached_node_->node.leaf().keys.empty()) return std::nullopt;
    return serve();
  };

  if (used_up) {
    // Every pair of the copy was served, and a copy without a right neighbour ends the range.
    lo_ = Bound::included(used_up->node.hi);
    step_right();
  }

  for (std::uint64_t pass = 0; pass < kMaxIterPasses; ++pass) {
    if (done_) return std::nullopt;
    if (lo_.has_key() && hi_.has_key() && hi_.key < lo_.key) return std::nullopt;
    if (node_at == nullptr) {
      if (auto r = seek(low_key().bytes()); !r) return tl::unexpected(r.error());
      continue;
    }
    const Node& node = *node_at;

    // The node must reach above the lower bound. An Excluded bound equal to the node's hi is
    // sought again too: nothing above it lies in this node.
    const bool covers = node.hi.empty() || !lo_.has_key() || lo_.key < node.hi;
    if (!covers) {
      if (auto r = seek(low_key().bytes()); !r) return tl::unexpected(r.error());
      continue;
    }
    // ...and start at or below it.
    const bool starts_below = node.lo.empty() || (lo_.has_key() && node.lo <= lo_.key);
    if (!starts_below) {
      if (auto r = seek(seek_below(node.lo).bytes()); !r) return tl::unexpected(r.error());
      continue;
    }

    if (node.is_index()) fatal("assertion failed: !self.data.is_index()");
    const IVec& search = lo_.has_key() ? lo_.key : node.lo;
    const KeyBytes probe = node.assert_key_in_node(search.bytes());
    const Leaf& leaf = node.leaf();
    auto it = std::lower_bound(
        leaf.keys.begin(), leaf.keys.end(), probe,
        [](const IVec& k, KeyBytes p) { return IVec::compare_bytes(k.bytes(), p) < 0; });
    if (it != leaf.keys.end() && lo_.kind == Bound::Kind::Excluded &&
        IVec::compare_bytes(it->bytes(), probe) == 0) {
      ++it;
    }

    if (it == leaf.keys.end()) {
      if (node.hi.empty()) return std::nullopt;
      lo_ = Bound::included(node.hi);
      continue;
    }

    return keep_and_serve(static_cast<std::size_t>(it - leaf.keys.begin()));
  }
  fatal(fmt::format("fucked up tree traversal next({}) on {}", lo_.debug(), tree_->debug()));
}

IterCore scan_prefix(std::shared_ptr<const TreeCore> tree, KeyBytes prefix, ScanDamage damage) {
  Bound lo = Bound::included(IVec(prefix));
  std::vector<std::uint8_t> upper(prefix.begin(), prefix.end());
  while (!upper.empty() && upper.back() == 0xFF) upper.pop_back();
  Bound hi = Bound::unbounded();
  if (!upper.empty()) {
    ++upper.back();
    hi = Bound::excluded(IVec(upper));
  }
  return IterCore(std::move(tree), std::move(lo), std::move(hi), damage);
}

}  // namespace dravo
