// The in-memory page model: a page's current content and where its logged fragments lie.
//
// A Page is immutable once installed in the page table: every change builds a new Page off the
// table and swaps the slot. Replaced Pages are released through the epoch guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <dravo/types.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "key_search.hpp"
#include "meta.hpp"
#include "node.hpp"
#include "pagecache/pagetable.hpp"

namespace dravo {
struct AccessBlock;
}

namespace dravo::pagecache {

struct FreeMark {
  friend bool operator==(const FreeMark&, const FreeMark&) = default;
};
struct CounterValue {
  std::uint64_t value = 0;
  friend bool operator==(const CounterValue&, const CounterValue&) = default;
};

// A page's content. Variants in declared order: Link, Node, Free, Counter, Meta.
class Update {
 public:
  using Repr = std::variant<Link, Node, FreeMark, CounterValue, Meta>;
  enum class Kind : std::uint8_t { Link, Node, Free, Counter, Meta };

  Update(Link l) : repr_(std::move(l)) {}
  Update(Node n) : repr_(std::move(n)) {}
  Update(FreeMark f) : repr_(f) {}
  Update(CounterValue c) : repr_(c) {}
  Update(Meta m) : repr_(std::move(m)) {}
  static Update free() { return Update(FreeMark{}); }
  static Update counter(std::uint64_t v) { return Update(CounterValue{v}); }

  Kind kind() const noexcept { return static_cast<Kind>(repr_.index()); }
  bool is_free() const noexcept { return kind() == Kind::Free; }
  bool is_node() const noexcept { return kind() == Kind::Node; }
  const Repr& repr() const noexcept { return repr_; }
  Repr& repr() noexcept { return repr_; }

  // Accessors of the expected variant; any other variant is a broken invariant.
  const Node& as_node() const;
  Node& as_node_mut();
  const Meta& as_meta() const;
  const Link& as_link() const;
  std::uint64_t as_counter() const;

  // Link(..), Node(..), Free, Counter(n), Meta(..).
  std::string debug() const;

 private:
  Repr repr_;
};

// Where one fragment of a page lies in the log, and the page version it produced.
struct CacheInfo {
  std::uint64_t ts = 0;
  Lsn lsn = 0;
  DiskPointer pointer;
  std::uint64_t log_size = 0;  // header + body bytes in the log (for a blob: header + 8)

  friend bool operator==(const CacheInfo& a, const CacheInfo& b) {
    return a.ts == b.ts && a.lsn == b.lsn && a.pointer == b.pointer && a.log_size == b.log_size;
  }
  std::string debug() const;
};

struct Page {
  std::optional<Update> update;        // none: paged out, or a new id with no content yet
  std::vector<CacheInfo> cache_infos;  // oldest first

  ~Page() { delete key_search_memo.load(std::memory_order_acquire); }

  // The page's version: the ts of its last fragment, 0 without fragments.
  std::uint64_t last_ts() const noexcept { return cache_infos.empty() ? 0 : cache_infos.back().ts; }
  // What the LRU charges for the page: the logged size of all its fragments.
  std::uint64_t log_size() const noexcept;
  bool is_free() const noexcept { return update && update->is_free(); }
  std::string debug() const;

  // log_size once summed (0: not yet). A page is read far more often than it is built, and the
  // sum walks every fragment; it is taken only once the page is installed, when its fragments no
  // longer change.
  mutable std::atomic<std::uint64_t> log_size_memo{0};

  // The node's bounds and keys packed for searching. Built by the first reader that asks and kept
  // with this version; racing first readers agree on one by compare-and-swap. The page must hold a
  // node.
  const KeySearch& key_search() const;
  mutable std::atomic<const KeySearch*> key_search_memo{nullptr};

  // The LRU block open when a reader last recorded this version, so reads of a hot page (the
  // root, the index levels) do not fill the LRU with repeats. A hint: racing readers may both
  // record.
  mutable std::atomic<const AccessBlock*> lru_block_memo{nullptr};
};

using PageTable = PageTableT<const Page>;
using PageSlot = PageTable::Slot;

// A page as one reader saw it; the expected value of a later compare-and-swap on that page.
// Valid only while the reader's epoch guard is held.
struct PageView {
  const Page* read = nullptr;
  PageSlot* entry = nullptr;

  const Page& page() const noexcept { return *read; }
  std::uint64_t last_ts() const noexcept { return read->last_ts(); }
  std::string debug() const;
};

// The node of a page read by the tree; a page without content is a broken invariant.
const Node& page_view_as_node(const PageView& view);

}  // namespace dravo::pagecache
