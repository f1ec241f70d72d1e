// Texts a peer chose (node names, entry paths) on their way to a terminal, in base's printable
// form (control characters replaced). The records themselves keep the peer's text unchanged.
#pragma once

#include <string>
#include <string_view>

#include "base/printable.hpp"

namespace vesko::sync {

inline std::string printable_peer_text(std::string_view text) { return base::printable_text(text); }

}  // namespace vesko::sync
