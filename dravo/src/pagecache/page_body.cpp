/*
 * Turns a page update into the body bytes of a log message and back. A writer takes the log kind
 * from log_kind_of, sizes its buffer with update_body_size and fills it with write_update_body,
 * while choose_message_kind settles the kind stored with the message. That stored kind is all
 * read_update_body has to pick a decoder, so the writing and reading sides must stay in step.
 */
#include "pagecache/page_body.hpp"

#include <fmt/format.h>

#include "fatal.hpp"
#include "serialization.hpp"

namespace dravo::pagecache {

LogKind log_kind_of(const Update& update) {
  switch (update.kind()) {
    case Update::Kind::Link:
      return LogKind::Link;
    case Update::Kind::Free:
      return LogKind::Free;
    // Three variants share Replace because each is a page's whole content; choose_message_kind
    // later tells META and the counter apart by page id.
    case Update::Kind::Node:
    case Update::Kind::Counter:
    case Update::Kind::Meta:
      break;
  }
  return LogKind::Replace;
}

std::size_t update_body_size(const Update& update) {
  struct V {
    std::size_t operator()(const Link& l) const { return link_serialized_size(l); }
    std::size_t operator()(const Node& n) const { return node_serialized_size(n); }
    // A free mark has no body: its size is 0, nothing is written, and the message kind alone
    // restores it.
    std::size_t operator()(const FreeMark&) const { return 0; }
    std::size_t operator()(const CounterValue& c) const { return varint_size(c.value); }
    std::size_t operator()(const Meta& m) const { return meta_serialized_size(m); }
  };
  return std::visit(V{}, update.repr());
}

void write_update_body(const Update& update, std::span<std::uint8_t> out) {
  ByteWriter w(out);
  struct V {
    ByteWriter& w;
    void operator()(const Link& l) const { link_serialize(l, w); }
    void operator()(const Node& n) const { node_serialize(n, w); }
    void operator()(const FreeMark&) const {}
    void operator()(const CounterValue& c) const { w.varint(c.value); }
    void operator()(const Meta& m) const { meta_serialize(m, w); }
  };
  std::visit(V{w}, update.repr());
  // The size functions and the serializers must agree to the byte. A free mark given a 1-byte span
  // leaves written() at 0 against 1 and stops the process, rather than logging a body with an
  // undefined tail.
  if (w.written() != out.size()) {
    fatal(fmt::format("trying to serialize item {} but there were buffer leftovers at the end", update.debug()));
  }
}

MessageKind choose_message_kind(PageId pid, LogKind kind, bool over) {
  // The reserved ids are tested before the general Replace rule below, which would otherwise label
  // an inline META or counter body as InlineNode and have it decoded as a node.
  if (pid == META_PID && kind == LogKind::Replace) return over ? MessageKind::BlobMeta : MessageKind::InlineMeta;
  if (pid == COUNTER_PID && kind == LogKind::Replace) return over ? MessageKind::BlobNode : MessageKind::Counter;
  if (pid == BATCH_MANIFEST_PID && kind == LogKind::Skip && !over) return MessageKind::BatchManifest;
  if (kind == LogKind::Link) return over ? MessageKind::BlobLink : MessageKind::InlineLink;
  if (kind == LogKind::Free && !over) return MessageKind::Free;
  if (kind == LogKind::Replace) return over ? MessageKind::BlobNode : MessageKind::InlineNode;
  fatal(fmt::format(
      "internal error: entered unreachable code: unexpected combination of PageId, LogKind, and blob status: "
      "({}, {}, {})",
      pid, log_kind_name(kind), over));
}

// The inline and blob forms of a kind share one decoder, since only the place of the body differs.
tl::expected<Update, Error> read_update_body(MessageKind kind, std::span<const std::uint8_t> body) {
  ByteReader in(body);
  switch (kind) {
    case MessageKind::Free:
      return Update::free();
    case MessageKind::Counter: {
      auto v = in.varint();
      if (!v) return tl::unexpected(v.error());
      return Update::counter(*v);
    }
    case MessageKind::InlineMeta:
    case MessageKind::BlobMeta: {
      auto m = meta_deserialize(in);
      if (!m) return tl::unexpected(m.error());
      return Update(std::move(*m));
    }
    case MessageKind::InlineNode:
    case MessageKind::BlobNode: {
      auto n = node_deserialize(in);
      if (!n) return tl::unexpected(n.error());
      return Update(std::move(*n));
    }
    case MessageKind::InlineLink:
    case MessageKind::BlobLink: {
      auto l = link_deserialize(in);
      if (!l) return tl::unexpected(l.error());
      return Update(std::move(*l));
    }
    // Kinds that carry no page content, such as BatchManifest, end here.
    default:
      return tl::unexpected(Error::corruption());
  }
}

}  // namespace dravo::pagecache
