/*
 * Converts between text and the multistream wire form: a varint length, the text and a newline.
 * decode reports incomplete input separately from invalid input and sets out only on success.
 */
#include "p2p/multistream.hpp"
#include "p2p/varint.hpp"

namespace p2p::mss {

// The length counts the newline, so "abc" is sent as 4, 'a', 'b', 'c', '\n'.
Bytes encode(std::string_view text) {
  Bytes out;
  append_varint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}

DecodeStatus decode(ByteView in, Decoded& out) {
  VarintRead len{};
  switch (decode_varint(in, len, 2)) {
    case VarintStatus::incomplete:
      return DecodeStatus::incomplete;
    case VarintStatus::invalid:
      return DecodeStatus::invalid;
    case VarintStatus::ok:
      break;
  }
  if (len.value == 0 || len.value > kMaxMessage) return DecodeStatus::invalid;
  // Written as a subtraction because the prefix was read from `in`, so it cannot wrap.
  if (in.size() - len.length < len.value) return DecodeStatus::incomplete;
  const ByteView body = in.subspan(len.length, static_cast<std::size_t>(len.value));
  // A zero length was refused above, so back() has a byte to look at.
  if (body.back() != '\n') return DecodeStatus::invalid;
  out.text.assign(body.begin(), body.end() - 1);
  out.consumed = len.length + body.size();
  return DecodeStatus::ok;
}

}  // namespace p2p::mss
