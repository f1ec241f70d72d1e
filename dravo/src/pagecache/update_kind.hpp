// The kind of log message a page update is written as.
#pragma once

#include "pagecache/log_format.hpp"
#include "pagecache/page.hpp"

namespace dravo::pagecache {

LogKind log_kind_of(const Update& update);

// The kind of the message that logs a change of `pid`; an impossible combination stops the
// process.
MessageKind choose_message_kind(PageId pid, LogKind kind, bool over_blob_threshold);

}  // namespace dravo::pagecache
