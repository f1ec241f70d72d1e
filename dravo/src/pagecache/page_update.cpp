/*
 * Installs new page versions: the log message is written into reserved room first, then the slot
 * is swapped, and only a won swap completes the message. cas_page puts one fragment in place of
 * the whole list, link_page appends a fragment, and replace_page adds a cleaning step to cas_page.
 * The ts decides what a lost swap means: unchanged, the page only moved and the writer tries
 * again; changed, the caller gets the current view and its own input back.
 */
#include <fmt/format.h>

#include "fatal.hpp"
#include "global_error.hpp"
#include "log_targets.hpp"
#include "logging/log.hpp"
#include "page_body.hpp"
#include "pagecache/blob_write.hpp"
#include "pagecache/page_cache.hpp"
#include "pagecache/update_kind.hpp"
#include "serialization.hpp"

namespace dravo::pagecache {

namespace {

// The room was sized by the size function; a writer that leaves bytes over broke that contract.
void serialize_exactly(const Update& update, std::span<std::uint8_t> out) {
  ByteWriter w(out);
  update_serialize(update, w);
  if (w.written() != out.size()) {
    fatal(fmt::format("trying to serialize item {} but there were buffer leftovers at the end",
                      update.debug()));
  }
}

bool tracing() { return logging::enabled(kPagecacheLog, logging::Level::Trace); }

std::string opt_ts(const Page& p) {
  return p.cache_infos.empty() ? std::string("None") : fmt::format("Some({})", p.last_ts());
}

}  // namespace

// The reservation is still open: whoever receives this must complete or abort it.
struct PageCache::Written {
  Reservation reservation;
  CacheInfo info;  // ts filled in by the caller
};

// Used once a slot has been swapped but the bookkeeping or the log message failed: memory is then
// ahead of the log, so the error is also stored globally.
Error PageCache::diverged(Error e) {
  set_global_error(*config_, clone_error(e));
  return e;
}

tl::expected<PageCache::Written, Error> PageCache::write_message(PageId pid, const Update& update,
                                                                 LogKind log_kind) {
  const std::size_t n = update_serialized_size(update);
  const bool over = over_blob_threshold(n, config_->segment_size);
  const MessageKind kind = choose_message_kind(pid, log_kind, over);
  // An oversized update puts only the 8-byte Lsn of its blob in the log. Reserving comes first
  // because the blob is written under the Lsn that the reservation assigns.
  auto res = log_.reserve(kind, pid, over ? 8 : n);
  if (!res) return tl::unexpected(res.error());
  std::span<std::uint8_t> room = res->body();
  if (over) {
    std::vector<std::uint8_t> body(n);
    serialize_exactly(update, body);
    const Lsn blob_lsn = res->lsn();
    if (auto w = write_blob(config_->get_path(), blob_lsn, kind, body, !config_->temporary); !w) {
      // The claimed room must not keep its buffer from being written: cancel it.
      (void)res->abort();
      return tl::unexpected(w.error());
    }
    // Filled in only after write_blob succeeded, so the pointer never names a blob whose write
    // failed.
    put_u64_le(room.data(), static_cast<std::uint64_t>(blob_lsn));
  } else {
    serialize_exactly(update, room);
  }
  Written w{std::move(*res), {}};
  w.info.lsn = w.reservation.lsn();
  w.info.pointer = w.reservation.pointer();
  w.info.log_size = w.reservation.bytes().size();
  return w;
}

CasResult<Update> PageCache::cas_page(PageId pid, PageView old, Update update, bool is_rewrite,
                                      Guard& guard) {
  // A link is only a change to earlier fragments, and the swap below drops those from the list.
  if (update.kind() == Update::Kind::Link)
    fatal(fmt::format("non-replacement used in cas_page: {}", update.debug()));
  const LogKind log_kind = log_kind_of(update);
  const Page* expected = old.read;
  if (tracing()) {
    LOG_TRACE(kPagecacheLog, "cas_page called on pid {} to {} with old ts {}", pid, update.debug(),
              opt_ts(*expected));
    LOG_TRACE(kPagecacheLog, "cas_page on pid {} has log kind: {}", pid, log_kind_name(log_kind));
  }
  for (;;) {
    const std::uint64_t old_ts = expected->last_ts();
    auto written = write_message(pid, update, log_kind);
    if (!written) return tl::unexpected(written.error());
    // A replacement of ts 7 gets 8, while a rewrite stays at 7, since only the location changes.
    written->info.ts = is_rewrite ? old_ts : old_ts + 1;
    auto* fresh = new Page{std::move(update), {written->info}};

    if (hooks_.before_swap) hooks_.before_swap(pid);
    // A failed swap overwrites cur; expected keeps the old version for retire and mark_replace.
    const Page* cur = expected;
    if (PageTable::cas(*old.entry, cur, fresh)) {
      LOG_TRACE(kPagecacheLog, "cas_page succeeded on pid {}", pid);
      retire(guard, expected);
      if (auto r = mark_replace(pid, written->info.lsn, expected->cache_infos,
                                fresh->cache_infos.front());
          !r) {
        (void)written->reservation.complete(false);
        return tl::unexpected(diverged(r.error()));
      }
      if (auto r = written->reservation.complete(); !r) return tl::unexpected(diverged(r.error()));
      if (auto r = record_access(pid, fresh->log_size(), guard); !r)
        return tl::unexpected(r.error());
      return PageView{fresh, old.entry};
    }

    LOG_TRACE(kPagecacheLog, "cas_page failed on pid {}", pid);
    // update was moved into fresh; take it back for the next try or for the caller. fresh was
    // never published, so it can be deleted at once.
    update = std::move(*fresh->update);
    delete fresh;
    if (auto r = written->reservation.abort(); !r) return tl::unexpected(r.error());
    if (!is_rewrite && cur->last_ts() == old_ts) {
      // Paged out, pulled back in or relocated: same content, so try again on the new page.
      LOG_TRACE(kPagecacheLog, "retrying CAS on pid {} with same ts of {}", pid, old_ts);
      expected = cur;
      continue;
    }
    return CasFailure<Update>{PageView{cur, old.entry}, std::move(update)};
  }
}

CasResult<Link> PageCache::link_page(PageId pid, PageView old, Link link, Guard& guard) {
  if (tracing()) LOG_TRACE(kPagecacheLog, "linking pid {} with {}", pid, link.debug());
  Node node = page_view_as_node(old);
  node.apply_link(link);

  // A page with 9 fragments still gets a tenth; the next link finds 10 and writes the merged node
  // as one fragment, which keeps the list short.
  if (old.read->cache_infos.size() > 9) {
    auto r = replace_page(pid, old, std::move(node), guard);
    if (!r) return tl::unexpected(r.error());
    if (auto* won = std::get_if<PageView>(&*r)) return *won;
    return CasFailure<Link>{std::get<CasFailure<Node>>(*r).current, std::move(link)};
  }

  // Memory gets the merged node, the log only the link. The node survives retries, because an
  // unchanged ts means unchanged content.
  auto* fresh = new Page{Update(std::move(node)), {}};
  const Update as_update(link);
  const Page* expected = old.read;
  for (;;) {
    const std::uint64_t old_ts = expected->last_ts();
    auto written = write_message(pid, as_update, LogKind::Link);
    if (!written) {
      delete fresh;
      return tl::unexpected(written.error());
    }
    written->info.ts = old_ts + 1;
    // Copied anew on each try: a relocated page has the same ts but other pointers.
    fresh->cache_infos = expected->cache_infos;
    fresh->cache_infos.push_back(written->info);

    if (hooks_.before_swap) hooks_.before_swap(pid);
    const Page* cur = expected;
    if (PageTable::cas(*old.entry, cur, fresh)) {
      LOG_TRACE(kPagecacheLog, "link of pid {} succeeded", pid);
      retire(guard, expected);
      DRAVO_ASSERT(!expected->cache_infos.empty() && expected->cache_infos.back().lsn != 0);
      mark_link(pid, written->info);
      if (auto r = written->reservation.complete(); !r) return tl::unexpected(diverged(r.error()));
      if (auto r = record_access(pid, fresh->log_size(), guard); !r)
        return tl::unexpected(r.error());
      return PageView{fresh, old.entry};
    }

    if (auto r = written->reservation.abort(); !r) {
      delete fresh;
      return tl::unexpected(r.error());
    }
    if (cur->last_ts() == old_ts) {
      LOG_TRACE(kPagecacheLog, "link of pid {} failed due to movement, retrying", pid);
      expected = cur;
      continue;
    }
    LOG_TRACE(kPagecacheLog, "link of pid {} failed due to new update", pid);
    delete fresh;
    return CasFailure<Link>{PageView{cur, old.entry}, std::move(link)};
  }
}

CasResult<Node> PageCache::replace_page(PageId pid, PageView old, Node node, Guard& guard) {
  if (tracing()) LOG_TRACE(kPagecacheLog, "replacing pid {} with {}", pid, node.debug());
  auto r = cas_page(pid, old, Update(std::move(node)), false, guard);
  if (!r) return tl::unexpected(r.error());
  // Runs whether the swap was won or lost, so each replacement that got past cas_page without an
  // error also tries to clean one page.
  if (auto cleaned = clean_one(guard); !cleaned) return tl::unexpected(cleaned.error());
  if (auto* won = std::get_if<PageView>(&*r)) return *won;
  auto& lost = std::get<CasFailure<Update>>(*r);
  return CasFailure<Node>{lost.current, std::move(lost.returned.as_node_mut())};
}

}  // namespace dravo::pagecache
