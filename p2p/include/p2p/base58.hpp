// base58btc (the Bitcoin alphabet), used for peer ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "p2p/bytes.hpp"

namespace p2p {

std::string base58_encode(ByteView data);
// Nothing for a character outside the alphabet.
std::optional<Bytes> base58_decode(std::string_view text);

}  // namespace p2p
