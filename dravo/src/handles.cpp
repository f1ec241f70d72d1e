/*
 * Connects the public handles to the engine: calls on Config, Tree and Iter are passed to the
 * records behind them, with errors returned as values. Writes and flushes are first refused on a
 * read-only database. When the last holder of a tree lets go, its destructor flushes the log.
 */
#include "handles.hpp"

#include "db.hpp"
#include "logging/log.hpp"
#include "pagecache/reservation.hpp"
#include "sys_limits.hpp"

namespace dravo {

void flush_on_drop(pagecache::PageCache& pc) noexcept {
  for (;;) {
    auto flushed = pagecache::log_flush(pc.log());
    if (!flushed) {
      LOG_ERROR("dravo::tree", "failed to flush data to disk: {}", flushed.error().debug());
      return;
    }
    // Repeats because a flush that wrote something may not have been the last; only 0 ends the
    // loop without an error.
    if (*flushed == 0) return;
  }
}

namespace detail {

// The body runs before the members and the TreeCore base are destroyed, so the page cache is still
// reachable for the flush.
TreeState::~TreeState() {
  // A read-only database has nothing to flush.
  const bool read_only = context().config.inner && context().config.inner->read_only;
  if (context().pagecache && !read_only) flush_on_drop(pc());
}

}  // namespace detail

tl::expected<Db, Error> Config::open() const {
  auto opened = open_db(inner_, read_memory_sources());
  if (!opened) return tl::make_unexpected(opened.error());
  return Db(std::move(opened->default_tree), std::move(opened->db));
}

namespace {

bool read_only(const detail::TreeState& tree) { return tree.context().inner().read_only; }

tl::unexpected<Error> read_only_refusal() {
  return tl::make_unexpected(Error::unsupported(pagecache::kReadOnlyRefusal));
}

}  // namespace

tl::expected<std::optional<IVec>, Error> Tree::insert(Bytes key, IVec value) const {
  // Checked before the tree is touched; get needs no such check.
  if (read_only(*state_)) return read_only_refusal();
  return state_->insert(key, std::move(value));
}

tl::expected<std::optional<IVec>, Error> Tree::get(Bytes key) const { return state_->get(key); }

tl::expected<std::uint64_t, Error> Tree::flush() const {
  if (read_only(*state_)) return read_only_refusal();
  return state_->flush();
}

Iter Tree::scan_prefix(Bytes prefix) const {
  // The qualified name selects the free function, since the plain name would find this member.
  // Passing state_ lets the iterator outlive the Tree handle.
  return Iter(std::make_shared<detail::IterState>(dravo::scan_prefix(state_, prefix)));
}

Iter Tree::scan_prefix_salvaging(Bytes prefix) const {
  // Differs from scan_prefix only in ScanDamage::Skip; the caller can ask skipped for the ranges
  // passed over.
  return Iter(
      std::make_shared<detail::IterState>(dravo::scan_prefix(state_, prefix, ScanDamage::Skip)));
}

tl::expected<std::optional<std::pair<IVec, IVec>>, Error> Iter::next() {
  return state_->core.next();
}

const std::vector<SkippedRange>& Iter::skipped() const noexcept { return state_->core.skipped(); }

}  // namespace dravo
