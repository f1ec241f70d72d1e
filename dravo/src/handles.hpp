// The records behind the public handles (dravo/dravo.hpp): a tree, the database, an iterator.
//
// Release order is the point of these types: the last handle on a tree flushes before it lets
// go of its Context; the database releases its Context, then its default tree, then `tenants`.
// Whichever thread drops the last handle runs that teardown, so it must not hold an epoch guard
// or an engine lock while doing so.
#pragma once

#include <atomic>
#include <dravo/dravo.hpp>
#include <dravo/ivec.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "context.hpp"
#include "iter.hpp"
#include "subscriber.hpp"
#include "tree.hpp"

namespace dravo {

struct IVecFxHash {
  std::size_t operator()(const IVec& v) const noexcept {
    return static_cast<std::size_t>(v.fx_hash());
  }
};

namespace detail {

// The tree record: what the tree operations use (TreeCore), plus the subscriber registry and a
// callable slot that nothing in this system fills. Iterators hold it as a TreeCore, so the flush
// of its last release also covers a tree whose last holder is an iterator.
struct TreeState : TreeCore {
  TreeState(IVec name, Context context, PageId root) noexcept
      : TreeCore(std::move(name), std::move(context), root) {}
  // drop_tree_handle: flushes until a flush makes nothing more durable (a failure is logged
  // once, never returned), then releases the registry, the slot, the Context and the name.
  ~TreeState();

  Subscribers subscribers;
  std::mutex merge_operator_mu;  // guards merge_operator
  std::function<void()> merge_operator;
};

struct IterState {
  explicit IterState(IterCore core) noexcept : core(std::move(core)) {}
  IterCore core;
};

struct Tenants {
  std::shared_mutex mu;  // guards trees
  std::unordered_map<IVec, std::shared_ptr<TreeState>, IVecFxHash> trees;
};

struct DbState {
  DbState(Context context, std::shared_ptr<TreeState> default_tree,
          std::shared_ptr<Tenants> tenants)
      : context(std::move(context)),
        default_tree(std::move(default_tree)),
        tenants(std::move(tenants)) {}
  DbState(const DbState&) = delete;
  DbState& operator=(const DbState&) = delete;
  ~DbState() {
    context.release();
    default_tree.reset();
    tenants.reset();
  }

  Context context;
  std::shared_ptr<TreeState> default_tree;
  std::shared_ptr<Tenants> tenants;
};

}  // namespace detail

// Flushes the tree's log until a flush reports 0 bytes; a failure is logged and ends it.
void flush_on_drop(pagecache::PageCache& pc) noexcept;

}  // namespace dravo
