/*
 * Serves page reads, from memory when the content is there and otherwise from the log. For a
 * paged-out page get_page calls rebuild, which pulls each fragment, checks it and applies it to
 * the node, and the result is then swapped into the slot. Damaged fragments become errors for the
 * caller instead of stopping the process. META and the counter page have their own readers, which
 * never go to disk.
 */
#include <fmt/format.h>

#include "log_targets.hpp"
#include "logging/log.hpp"
#include "page_body.hpp"
#include "pagecache/blob_read.hpp"
#include "pagecache/page_cache.hpp"
#include "pagecache/read_message.hpp"

namespace dravo::pagecache {

namespace {

bool reserved_pid(PageId pid) {
  return pid == META_PID || pid == COUNTER_PID || pid == BATCH_MANIFEST_PID;
}

// Whether applying a link read back from disk keeps the node sound. A link that would break one of
// the node's invariants comes from damaged data; applying it would stop the process.
bool link_fits(const Node& node, const Link& link) {
  // A node that is itself being merged away takes no further links.
  if (node.merging) return false;
  const bool leaf = std::holds_alternative<Leaf>(node.data);
  struct V {
    const Node& n;
    bool leaf;
    bool operator()(const Link::Set& s) const {
      if (!leaf) return false;
      if (n.hi.empty()) return true;
      // Link keys are compared without the node's shared prefix, so the same bytes are cut from
      // the upper bound, which is exclusive. With hi "apple" and prefix_len 2 the bound is "ple":
      // key "pla" fits, "ple" does not. The min keeps subspan in range when prefix_len exceeds the
      // length of hi.
      const auto hi = n.hi.bytes().subspan(std::min<std::size_t>(n.prefix_len, n.hi.size()));
      return IVec::compare_bytes(s.key.bytes(), hi) < 0;
    }
    bool operator()(const Link::Del&) const { return leaf; }
    bool operator()(const Link::ParentMergeIntention&) const {
      // A parent tracks one merging child at a time.
      return !n.merging_child.has_value();
    }
    bool operator()(const Link::ParentMergeConfirm&) const {
      // The leaf test must come first, since std::get<Index> below throws on a leaf.
      if (leaf || !n.merging_child) return false;
      const auto& ptrs = std::get<Index>(n.data).pointers;
      return std::find(ptrs.begin(), ptrs.end(), *n.merging_child) != ptrs.end();
    }
    bool operator()(const Link::ChildMergeCap&) const { return true; }
  };
  return std::visit(V{node, leaf}, link.repr());
}

}  // namespace

tl::expected<std::optional<PageView>, Error> PageCache::get_page(PageId pid, Guard& guard) {
  // A lost fix-up starts the whole read over, forgetting what the lost attempt remembered.
  for (;;) {
    LOG_TRACE(kPagecacheLog, "getting page iterator for pid {}", pid);
    if (reserved_pid(pid)) {
      return tl::unexpected(Error::unsupported(
          "you are not able to iterate over the first couple pages, which are reserved for storing "
          "metadata and monotonic ID generator info"));
    }
    PageSlot& slot = table_.traverse(pid);
    // The first fragment of the last failed pull and its error: an unchanged list is pulled at
    // most once per call.
    std::optional<CacheInfo> failed_first;
    std::optional<Error> failed_error;
    bool lost_fixup = false;
    while (!lost_fixup) {
      const Page* cur = PageTable::load(slot);
      // An empty slot means that no page was ever installed under this id.
      if (cur == nullptr) return std::nullopt;
      if (cur->update) {
        if (cur->update->is_free() || cur->cache_infos.empty()) return std::nullopt;
        if (auto r = record_read(pid, *cur, guard); !r) return tl::unexpected(r.error());
        return PageView{cur, &slot};
      }
      // The state of a new id between allocate_page installing its empty page and the first
      // update: there is nothing to pull.
      if (cur->cache_infos.empty()) return std::nullopt;
      LOG_TRACE(kPagecacheLog, "pulling pid {} view {} deref {}", pid,
                (PageView{cur, &slot}).debug(), cur->debug());
      // After a failed pull the slot is loaded again, because the page may have been moved in the
      // log meanwhile. If the list still starts with the same fragment, the stored error is
      // returned; if it starts with another, the new list is pulled.
      if (failed_first && *failed_first == cur->cache_infos.front())
        return tl::unexpected(*failed_error);
      failed_first = cur->cache_infos.front();

      auto rebuilt = rebuild(pid, *cur);
      if (!rebuilt) {
        failed_error = rebuilt.error();
        continue;
      }
      // Keeps the fragment list and thus the version, as bringing content back is not a change and
      // logs nothing.
      auto* fresh = new Page{Update(std::move(*rebuilt)), cur->cache_infos};
      if (hooks_.before_fixup) hooks_.before_fixup(pid);
      const Page* expected = cur;
      if (PageTable::cas(slot, expected, fresh)) {
        LOG_TRACE(kPagecacheLog, "fix-up for pid {} succeeded", pid);
        retire(guard, cur);
        if (auto r = record_access(pid, fresh->log_size(), guard); !r)
          return tl::unexpected(r.error());
        // The view stays valid even if record_access has just paged this very page out, since
        // page_out retires the old page through the guard.
        return PageView{fresh, &slot};
      }
      LOG_TRACE(kPagecacheLog, "fix-up for pid {} failed", pid);
      // No other thread has seen this page, so it needs no retiring.
      delete fresh;
      lost_fixup = true;
    }
  }
}

// Works from the oldest fragment to the newest: a list of node, Set, Del yields the node with the
// Set and then the Del applied. The list must not be empty, which get_page checks first, or there
// would be no node to return.
tl::expected<Node, Error> PageCache::rebuild(PageId pid, const Page& page) {
  std::optional<Node> node;
  for (const CacheInfo& ci : page.cache_infos) {
    auto update = pull(pid, ci.lsn, ci.pointer);
    if (!update) return tl::unexpected(update.error());
    // The fragments came off the disk: a list that does not start with a node or continues with
    // anything but links is damaged data, reported at that fragment.
    if (!node) {
      if (!update->is_node()) {
        LOG_DEBUG(kPagecacheLog, "read unexpected page: {}", update->debug());
        return tl::unexpected(Error::corruption(ci.pointer));
      }
      node = std::move(update->as_node_mut());
      continue;
    }
    if (update->kind() != Update::Kind::Link) {
      LOG_DEBUG(kPagecacheLog, "read unexpected page: {}", update->debug());
      return tl::unexpected(Error::corruption(ci.pointer));
    }
    // Checked before every apply_link, because a link can decode correctly and still not suit this
    // node.
    if (!link_fits(*node, update->as_link())) {
      LOG_DEBUG(kPagecacheLog, "read unexpected page: {}", update->debug());
      return tl::unexpected(Error::corruption(ci.pointer));
    }
    node->apply_link(update->as_link());
  }
  return std::move(*node);
}

tl::expected<Update, Error> PageCache::pull(PageId pid, Lsn lsn, DiskPointer pointer) {
  LOG_TRACE(kPagecacheLog, "pulling pid {} lsn {} pointer {} from disk", pid, lsn, pointer.debug());
  // A negative lsn would turn into a huge segment number in the unsigned cast below.
  DRAVO_ASSERT(lsn >= 0);
  const std::uint64_t segment_size = config_->segment_size;
  // The segment the message must claim to be in: with 65536-byte segments, lsn 200000 gives 3.
  const SegmentNumber expected = static_cast<std::uint64_t>(lsn) / segment_size;
  const std::filesystem::path db_folder = config_->get_path();

  tl::expected<LogMessageRead, Error> read = tl::unexpected(Error::corruption());
  // A recent message may not have reached the file yet, so the log is made stable for it before
  // reading. A blob goes by its own blob_lsn, which can differ from lsn after rewrite_page has
  // logged a new pointer to the same blob file.
  if (pointer.is_inline()) {
    if (auto s = make_stable(*log_.iobufs(), lsn, /*partial=*/true); !s) {
      read = tl::unexpected(s.error());
    } else {
      read = read_message(*db_reader_, pointer.offset, expected, segment_size, db_folder);
    }
  } else if (auto s = make_stable(*log_.iobufs(), pointer.blob_lsn, /*partial=*/true); !s) {
    read = tl::unexpected(s.error());
  } else if (auto blob = read_blob(db_folder, pointer.blob_lsn); !blob) {
    read = tl::unexpected(blob.error());
  } else {
    // A blob read through its pointer carries no header of its own; the expected one stands in.
    MessageHeader header{};
    // Only the kind and the length come from the blob itself.
    header.kind = blob->kind;
    header.pid = pid;
    header.segment_number = expected;
    header.len = blob->body.size();
    read = ReadBlob{header, std::move(blob->body), pointer.blob_lsn, 0};
  }
  if (!read) {
    LOG_DEBUG(kPagecacheLog, "failed to read page: {}", read.error().debug());
    return tl::unexpected(read.error());
  }

  // Both point into `read`, which must stay alive until the body is decoded.
  const MessageHeader* header = nullptr;
  const std::vector<std::uint8_t>* body = nullptr;
  if (auto* in = std::get_if<ReadInline>(&*read)) {
    header = &in->header;
    body = &in->body;
  } else if (auto* bl = std::get_if<ReadBlob>(&*read)) {
    header = &bl->header;
    body = &bl->body;
  } else {
    LOG_DEBUG(kPagecacheLog, "read unexpected page: {}", log_message_read_debug(*read));
    return tl::unexpected(Error::corruption(pointer));
  }
  // A sound checksum over the wrong page or segment is damage on disk, not a broken invariant.
  if (header->pid != pid || header->segment_number != expected) {
    LOG_DEBUG(kPagecacheLog, "read unexpected page: {}", log_message_read_debug(*read));
    return tl::unexpected(Error::corruption(pointer));
  }
  // Content held in a blob must also carry a blob kind; a mismatch is treated as damage.
  if (std::holds_alternative<ReadBlob>(*read) && !is_blob_kind(header->kind)) {
    LOG_DEBUG(kPagecacheLog, "read unexpected page: {}", log_message_read_debug(*read));
    return tl::unexpected(Error::corruption(pointer));
  }
  // Free pages are not paged out, and get_page returns before pulling one, so this is reported as
  // a bug rather than as corruption.
  if (header->kind == MessageKind::Free) {
    return tl::unexpected(
        Error::reportable_bug(fmt::format("non-link/replace found in pull of pid {}", pid)));
  }
  auto update = update_deserialize(header->kind, *body);
  // The decoder does not know where the body lay, so its error is replaced by one that names the
  // pointer.
  if (!update) return tl::unexpected(Error::corruption(pointer));
  return std::move(*update);
}

// Needs no pull, because page_out skips this page and its content stays in memory. The caller's
// guard keeps the returned view valid.
tl::expected<PageView, Error> PageCache::get_meta(Guard&) {
  LOG_TRACE(kPagecacheLog, "getting page iter for META");
  PageSlot& slot = table_.traverse(META_PID);
  const Page* cur = PageTable::load(slot);
  if (cur == nullptr || !cur->update) {
    return tl::unexpected(
        Error::reportable_bug("failed to retrieve META page which should always be present"));
  }
  return PageView{cur, &slot};
}

tl::expected<std::pair<PageView, std::uint64_t>, Error> PageCache::get_idgen(Guard&) {
  LOG_TRACE(kPagecacheLog, "getting page iter for idgen");
  PageSlot& slot = table_.traverse(COUNTER_PID);
  const Page* cur = PageTable::load(slot);
  if (cur == nullptr || !cur->update) {
    return tl::unexpected(
        Error::reportable_bug("failed to retrieve counter page which should always be present"));
  }
  // The number is a copy taken from this version of the page; a later update shows only in a new
  // call.
  return std::pair{PageView{cur, &slot}, cur->update->as_counter()};
}

}  // namespace dravo::pagecache
