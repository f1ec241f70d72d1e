// Texts a peer chose (node names, entry paths) on their way to a terminal: control characters
// could move the cursor, recolour or rewrite earlier lines, so each becomes U+FFFD. The records
// themselves keep the peer's text unchanged.
#pragma once

#include <string>
#include <string_view>

namespace vesko::sync {

// C0 controls, DEL and C1 controls (U+0080..U+009F) replaced; everything else as it is. Bytes
// that are not UTF-8 pass through (the message reader admits none).
std::string printable_peer_text(std::string_view text);

}  // namespace vesko::sync
