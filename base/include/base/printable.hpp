// Text from outside (a peer's node name, an entry path, a file name) on its way to a terminal:
// control characters could move the cursor, recolour or rewrite earlier lines, so each becomes
// U+FFFD. An escape sequence loses its ESC (or its C1 introducer) and is shown as plain text.
// The place that shows outside text calls this; records keep the text unchanged.
#pragma once

#include <string>
#include <string_view>

namespace base {

// C0 controls, DEL and C1 controls (U+0080..U+009F) replaced; everything else as it is. Bytes
// that are not UTF-8 pass through: callers that admit them make the text lossy first.
std::string printable_text(std::string_view text);

}  // namespace base
