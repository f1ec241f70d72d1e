// The few protobuf wire rules the handshake messages need: varints, length-delimited fields
// and skipping of fields nobody asked for.
#pragma once

#include <cstdint>
#include <optional>

#include "p2p/bytes.hpp"
#include "p2p/varint.hpp"

namespace p2p::pb {

struct Field {
  std::uint32_t number;
  std::uint32_t wire_type;
  std::uint64_t varint;  // wire type 0
  ByteView bytes;        // wire type 2
};

// Walks the fields of one message. next() returns nothing at the end and sets `failed` on
// malformed input.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  std::optional<Field> next();
  bool failed() const { return failed_; }

 private:
  std::optional<std::uint64_t> varint();
  ByteView in_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

void put_varint_field(Bytes& out, std::uint32_t number, std::uint64_t value);
void put_bytes_field(Bytes& out, std::uint32_t number, ByteView value);

}  // namespace p2p::pb
