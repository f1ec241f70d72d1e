/*
 * Decides which log message records a page change. log_kind_of reduces an update to Link, Free or
 * Replace, and choose_message_kind combines such a kind with the page id and the blob flag.
 */
#include "pagecache/update_kind.hpp"

#include <fmt/format.h>

#include "fatal.hpp"

namespace dravo::pagecache {

LogKind log_kind_of(const Update& update) {
  switch (update.kind()) {
    case Update::Kind::Link:
      return LogKind::Link;
    case Update::Kind::Free:
      return LogKind::Free;
    case Update::Kind::Node:
    case Update::Kind::Counter:
    case Update::Kind::Meta:
      break;
  }
  // Node, Counter and Meta updates all become Replace; the page id tells them apart again in
  // choose_message_kind.
  return LogKind::Replace;
}

MessageKind choose_message_kind(PageId pid, LogKind kind, bool over) {
  // The special page ids must be tested before the general Replace case, which would log them as
  // InlineNode.
  if (pid == META_PID && kind == LogKind::Replace)
    return over ? MessageKind::BlobMeta : MessageKind::InlineMeta;
  if (pid == COUNTER_PID && kind == LogKind::Replace)
    return over ? MessageKind::BlobNode : MessageKind::Counter;
  // Skip is accepted here alone; for another page id, or with over set, it ends in fatal below.
  if (pid == BATCH_MANIFEST_PID && kind == LogKind::Skip && !over)
    return MessageKind::BatchManifest;
  if (kind == LogKind::Link) return over ? MessageKind::BlobLink : MessageKind::InlineLink;
  if (kind == LogKind::Free && !over) return MessageKind::Free;
  if (kind == LogKind::Replace) return over ? MessageKind::BlobNode : MessageKind::InlineNode;
  fatal(
      fmt::format("internal error: entered unreachable code: unexpected combination of PageId, "
                  "LogKind, and blob status: "
                  "({}, {}, {})",
                  pid, log_kind_name(kind), over));
}

}  // namespace dravo::pagecache
