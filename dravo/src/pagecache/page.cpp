/*
 * Gives typed access to the variant inside an Update, and computes two values of a Page on first
 * use. The as_ accessors treat a wrong alternative as a fatal error, so callers must know the kind
 * beforehand. The log size and the key search are kept in atomics, which lets const readers on
 * several threads fill them without a lock.
 */
#include "pagecache/page.hpp"

#include <fmt/format.h>

#include "fatal.hpp"

namespace dravo::pagecache {

const Node& Update::as_node() const {
  if (const Node* n = std::get_if<Node>(&repr_)) return *n;
  fatal(fmt::format("called as_node on non-Node: {}", debug()));
}

Node& Update::as_node_mut() {
  if (Node* n = std::get_if<Node>(&repr_)) return *n;
  fatal(fmt::format("called as_node_mut on non-Node: {}", debug()));
}

const Meta& Update::as_meta() const {
  if (const Meta* m = std::get_if<Meta>(&repr_)) return *m;
  fatal(fmt::format("called as_meta on {}", debug()));
}

const Link& Update::as_link() const {
  if (const Link* l = std::get_if<Link>(&repr_)) return *l;
  fatal(fmt::format("called as_link on non-Link: {}", debug()));
}

std::uint64_t Update::as_counter() const {
  if (const CounterValue* c = std::get_if<CounterValue>(&repr_)) return c->value;
  fatal(fmt::format("called as_counter on {}", debug()));
}

std::string Update::debug() const {
  switch (kind()) {
    case Kind::Link:
      return "Link(" + std::get<Link>(repr_).debug() + ")";
    case Kind::Node:
      return "Node(" + std::get<Node>(repr_).debug() + ")";
    case Kind::Free:
      return "Free";
    case Kind::Counter:
      return fmt::format("Counter({})", std::get<CounterValue>(repr_).value);
    case Kind::Meta:
      return "Meta(" + std::get<Meta>(repr_).debug() + ")";
  }
  return {};
}

std::string CacheInfo::debug() const {
  return fmt::format("CacheInfo {{ ts: {}, lsn: {}, pointer: {}, log_size: {} }}", ts, lsn,
                     pointer.debug(), log_size);
}

std::uint64_t Page::log_size() const noexcept {
  // Zero means not yet summed, so a page whose total is zero is summed again on each call. Relaxed
  // order is enough: racing threads add up the same cache_infos and store the same number.
  std::uint64_t sum = log_size_memo.load(std::memory_order_relaxed);
  if (sum != 0) return sum;
  for (const auto& ci : cache_infos) sum += ci.log_size;
  log_size_memo.store(sum, std::memory_order_relaxed);
  return sum;
}

const KeySearch& Page::key_search() const {
  if (const KeySearch* ks = key_search_memo.load(std::memory_order_acquire)) return *ks;
  // Needs a page whose update is set and holds a Node. Several threads may each build one here.
  const KeySearch* fresh = new KeySearch(update->as_node());
  const KeySearch* expected = nullptr;
  // Release publishes the finished object to the acquire loads. On failure `expected` receives the
  // winner's pointer, so the loser deletes its own copy, which no other thread has seen, and
  // returns the winner's.
  if (key_search_memo.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
    return *fresh;
  }
  delete fresh;
  return *expected;
}

std::string Page::debug() const {
  std::string out = "Page { update: ";
  out += update ? "Some(" + update->debug() + ")" : "None";
  out += ", cache_infos: [";
  for (std::size_t i = 0; i < cache_infos.size(); ++i) {
    if (i) out += ", ";
    out += cache_infos[i].debug();
  }
  out += "] }";
  return out;
}

std::string PageView::debug() const {
  return fmt::format("PageView {{ read: {}, entry: {} }}", static_cast<const void*>(read),
                     static_cast<const void*>(entry));
}

const Node& page_view_as_node(const PageView& view) {
  // Tested first because as_node can only report a wrong kind on an update that exists.
  if (!view.read->update) fatal("called as_node on a page without content");
  return view.read->update->as_node();
}

}  // namespace dravo::pagecache
