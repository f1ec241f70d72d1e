/*
 * Negotiates a protocol over a Conduit with multistream-select. The dialing side calls select and
 * the listening side accept; both exchange the header first and then proposals and answers, using
 * read_message for input and encode for output. On success the conduit stands just past the
 * negotiation, ready for the chosen protocol.
 */
#include "p2p/multistream.hpp"

#include <algorithm>

#include "p2p/varint.hpp"

namespace p2p::mss {

asio::awaitable<Result<std::string>> read_message(Conduit& c) {
  Bytes buf;
  buf.reserve(32);
  // The length prefix byte by byte, then the body in one read: nothing beyond the message.
  for (;;) {
    std::uint8_t b = 0;
    if (auto r = co_await read_exact(c, std::span(&b, 1)); !r) co_return tl::unexpected(r.error());
    buf.push_back(b);
    VarintRead len{};
    // While the prefix is incomplete the loop fetches one more byte. The length is checked before
    // the resize, so a peer cannot make the buffer grow beyond kMaxMessage plus the prefix.
    const auto st = decode_varint(buf, len, 2);
    if (st == VarintStatus::invalid ||
        (st == VarintStatus::ok && (len.value == 0 || len.value > kMaxMessage)))
      co_return fail(Errc::protocol_violation, "bad multistream message length");
    if (st == VarintStatus::ok) {
      // The prefix stays in front because decode parses the message again from its start. For
      // "abc" the prefix says 4 and the buffer becomes 5 bytes.
      buf.resize(len.length + static_cast<std::size_t>(len.value));
      if (auto r = co_await read_exact(c, std::span(buf).subspan(len.length)); !r)
        co_return tl::unexpected(r.error());
      break;
    }
  }
  Decoded d;
  if (decode(buf, d) != DecodeStatus::ok)
    co_return fail(Errc::protocol_violation, "multistream message without newline");
  co_return d.text;
}

// Header and proposal leave in one write before anything is read, which saves a round trip. The
// peer's answers are then read in the same order.
asio::awaitable<Result<void>> select(Conduit& c, std::string_view protocol) {
  Bytes out = encode(kHeader);
  const Bytes proposal = encode(protocol);
  out.insert(out.end(), proposal.begin(), proposal.end());
  if (auto r = co_await c.write(out); !r) co_return r;
  auto header = co_await read_message(c);
  if (!header) co_return tl::unexpected(header.error());
  if (*header != kHeader)
    co_return fail(Errc::protocol_violation, "peer does not speak multistream-select 1.0");
  auto answer = co_await read_message(c);
  if (!answer) co_return tl::unexpected(answer.error());
  if (*answer == protocol) co_return Result<void>{};
  // A refusal gets its own error code, so callers can tell it from a peer that breaks the
  // protocol.
  if (*answer == kNa)
    co_return fail(Errc::unsupported, "protocol not supported by peer: " + std::string(protocol));
  co_return fail(Errc::protocol_violation, "unexpected multistream answer");
}

asio::awaitable<Result<std::string>> accept(Conduit& c, const std::vector<std::string>& supported) {
  auto header = co_await read_message(c);
  if (!header) co_return tl::unexpected(header.error());
  if (*header != kHeader)
    co_return fail(Errc::protocol_violation, "peer does not speak multistream-select 1.0");
  Bytes pending = encode(kHeader);
  // A lazy dialer's proposal is usually here already; answer it in the same write as our header.
  for (int round = 0; round < 64; ++round) {
    // With nothing buffered, the peer may be waiting for our bytes, so they must go out before the
    // next read or both sides would wait forever.
    if (!pending.empty() && c.buffered() == 0) {
      if (auto r = co_await c.write(pending); !r) co_return tl::unexpected(r.error());
      pending.clear();
    }
    auto proposal = co_await read_message(c);
    if (!proposal) co_return tl::unexpected(proposal.error());
    const bool known = std::find(supported.begin(), supported.end(), *proposal) != supported.end();
    const Bytes answer = encode(known ? std::string_view(*proposal) : kNa);
    pending.insert(pending.end(), answer.begin(), answer.end());
    if (known) {
      // The loop ends here, so the answer has to be flushed now together with anything still held
      // back.
      if (auto r = co_await c.write(pending); !r) co_return tl::unexpected(r.error());
      co_return *proposal;
    }
  }
  co_return fail(Errc::limit, "too many multistream proposals");
}

}  // namespace p2p::mss
