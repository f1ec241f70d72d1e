// multistream-select 1.0: protocol negotiation on a fresh channel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/conduit.hpp"

namespace p2p::mss {

inline constexpr std::string_view kHeader = "/multistream/1.0.0";
inline constexpr std::string_view kNa = "na";
inline constexpr std::size_t kMaxMessage = 1024;  // including the newline

// One message: uvarint length (counting the newline), the text, "\n".
Bytes encode(std::string_view text);

enum class DecodeStatus { ok, incomplete, invalid };
struct Decoded {
  std::string text;
  std::size_t consumed;
};
// Decodes the message at the start of `in`; `invalid` on an oversized length or a missing
// newline.
DecodeStatus decode(ByteView in, Decoded& out);

// Reads one message from `c` without reading past it, so whatever follows stays on `c`.
asio::awaitable<Result<std::string>> read_message(Conduit& c);

// Dialer: sends the header and the proposal in one write, then waits for the listener's header
// and its answer. Fails with Errc::unsupported when the answer is "na".
asio::awaitable<Result<void>> select(Conduit& c, std::string_view protocol);

// Listener: answers proposals until one in `supported` arrives and returns it. Unknown ones
// (and "ls") get "na". Fails when the dialer gives up (end of stream) or breaks the rules.
asio::awaitable<Result<std::string>> accept(Conduit& c, const std::vector<std::string>& supported);

}  // namespace p2p::mss
