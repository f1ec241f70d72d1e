// Message bodies of page updates: Node, Link, Meta, Counter and Free.
//
// Every size function is exact, and the writers assume the caller sized the room with it (they
// fill reserved log bytes in place and cannot fail). Readers only see bodies whose checksum
// passed, yet never trust them: anything the writer could not have produced is Corruption.
#pragma once

#include <cstddef>
#include <dravo/error.hpp>
#include <span>
#include <tl/expected.hpp>

#include "meta.hpp"
#include "node.hpp"
#include "pagecache/log_format.hpp"
#include "pagecache/page.hpp"
#include "serialization.hpp"

namespace dravo {

std::size_t node_serialized_size(const Node& node) noexcept;
void node_serialize(const Node& node, ByteWriter& out) noexcept;
tl::expected<Node, Error> node_deserialize(std::span<const std::uint8_t> body);

std::size_t link_serialized_size(const Link& link) noexcept;
void link_serialize(const Link& link, ByteWriter& out) noexcept;
tl::expected<Link, Error> link_deserialize(std::span<const std::uint8_t> body);

std::size_t meta_serialized_size(const Meta& meta) noexcept;
void meta_serialize(const Meta& meta, ByteWriter& out) noexcept;
tl::expected<Meta, Error> meta_deserialize(std::span<const std::uint8_t> body);

std::size_t counter_serialized_size(std::uint64_t value) noexcept;
void counter_serialize(std::uint64_t value, ByteWriter& out) noexcept;

// The body of an update as the log stores it (for Blob kinds, the blob file's body).
std::size_t update_serialized_size(const pagecache::Update& update) noexcept;
void update_serialize(const pagecache::Update& update, ByteWriter& out) noexcept;
// The inline message kind an update is logged with (InlineNode, InlineLink, ...).
pagecache::MessageKind update_message_kind(const pagecache::Update& update) noexcept;

// Reads a body by its message kind (Inline or Blob kinds alike). Kinds that carry no page update
// (Corrupted, Canceled, Cap, BatchManifest) are Corruption.
tl::expected<pagecache::Update, Error> update_deserialize(pagecache::MessageKind kind,
                                                          std::span<const std::uint8_t> body);

}  // namespace dravo
