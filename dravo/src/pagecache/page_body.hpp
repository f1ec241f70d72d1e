// A page update as the body of its log message: its size, its bytes, the message kind it is
// logged with, and reading a body back into an update.
#pragma once

#include <dravo/error.hpp>

#include <tl/expected.hpp>

#include <span>

#include "pagecache/log_format.hpp"
#include "pagecache/page.hpp"

namespace dravo::pagecache {

LogKind log_kind_of(const Update& update);

// Exact number of bytes write_update_body produces.
std::size_t update_body_size(const Update& update);
// `out` holds exactly update_body_size(update) bytes.
void write_update_body(const Update& update, std::span<std::uint8_t> out);

// The kind of the message that logs a change of `pid`; an impossible combination stops the
// process.
MessageKind choose_message_kind(PageId pid, LogKind kind, bool over_blob_threshold);

// The update a checksummed body of this kind holds; a body the writers did not produce is
// Corruption without a position.
tl::expected<Update, Error> read_update_body(MessageKind kind, std::span<const std::uint8_t> body);

}  // namespace dravo::pagecache
