/*
 * Reads and writes protobuf fields one at a time. Reader moves a position through the input, and
 * next hands out views into it without copying, so the input must outlive the fields. After an
 * error it stays failed.
 */
#include "protobuf.hpp"

namespace p2p::pb {

std::optional<std::uint64_t> Reader::varint() {
  // Protobuf varints may take up to 10 bytes and need not be minimal.
  std::uint64_t value = 0;
  // Seven bits per byte, lowest first: 0x96 0x01 gives 22 + (1 << 7) = 150. pos_ moves only when a
  // varint is complete.
  for (std::size_t i = 0; i < 10; ++i) {
    if (pos_ + i >= in_.size()) return std::nullopt;
    const std::uint8_t b = in_[pos_ + i];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      pos_ += i + 1;
      return value;
    }
  }
  return std::nullopt;
}

std::optional<Field> Reader::next() {
  if (failed_ || pos_ >= in_.size()) return std::nullopt;
  auto key = varint();
  // The key holds number << 3 | wire type, so 0x0a is field 1 of type 2. Number 0 is invalid.
  if (!key || (*key >> 3) == 0 || (*key >> 3) > 0xffffffffu) {
    failed_ = true;
    return std::nullopt;
  }
  Field f{static_cast<std::uint32_t>(*key >> 3), static_cast<std::uint32_t>(*key & 7), 0, {}};
  switch (f.wire_type) {
    case 0: {
      auto v = varint();
      if (!v) break;
      f.varint = *v;
      return f;
    }
    case 1:
      // pos_ never passes the end, so this subtraction cannot wrap. Fixed-size values are skipped,
      // not returned.
      if (in_.size() - pos_ < 8) break;
      pos_ += 8;
      return f;
    case 2: {
      auto len = varint();
      // Comparing with what is left avoids the overflow that adding a huge length to pos_ could
      // cause.
      if (!len || *len > in_.size() - pos_) break;
      f.bytes = in_.subspan(pos_, static_cast<std::size_t>(*len));
      pos_ += static_cast<std::size_t>(*len);
      return f;
    }
    case 5:
      if (in_.size() - pos_ < 4) break;
      pos_ += 4;
      return f;
    default:
      break;
  }
  failed_ = true;
  return std::nullopt;
}

void put_varint_field(Bytes& out, std::uint32_t number, std::uint64_t value) {
  append_varint(out, static_cast<std::uint64_t>(number) << 3);
  append_varint(out, value);
}

void put_bytes_field(Bytes& out, std::uint32_t number, ByteView value) {
  // Type 2 marks a length-delimited field: number 1 gives the key 10. An empty value is still
  // written, with length 0.
  append_varint(out, static_cast<std::uint64_t>(number) << 3 | 2);
  append_varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace p2p::pb
