/*
 * Encodes and decodes integers and byte strings at the front of a span that shrinks as it is used.
 * ByteWriter and ByteReader each hold such a span and pass it by reference to the varint
 * functions, so varints and fixed-width fields share one cursor. The IVec functions build on these
 * with a varint length before the bytes. Writers check room before storing a field, while readers
 * check the remaining input and return an error.
 */
#include "serialization.hpp"

#include <cstring>

#include "fatal.hpp"

namespace dravo {

namespace {

void need_room(std::span<std::uint8_t> buf, std::size_t amount) noexcept {
  if (buf.size() < amount) [[unlikely]] {
    fatal("assertion failed: buf.len() >= amount");
  }
}

}  // namespace

// These limits must match the branches of varint_encode and varint_decode, since the encoder picks
// its form by this size and callers size buffers with it.
std::size_t varint_size(std::uint64_t v) noexcept {
  if (v <= 240) return 1;
  if (v < 2288) return 2;
  if (v < 67824) return 3;
  if (v < (std::uint64_t{1} << 24)) return 4;
  if (v < (std::uint64_t{1} << 32)) return 5;
  if (v < (std::uint64_t{1} << 40)) return 6;
  if (v < (std::uint64_t{1} << 48)) return 7;
  if (v < (std::uint64_t{1} << 56)) return 8;
  return 9;
}

void varint_encode(std::uint64_t v, std::span<std::uint8_t>& buf) noexcept {
  std::size_t n = varint_size(v);
  need_room(buf, n);
  std::uint8_t* p = buf.data();
  if (n == 1) {
    p[0] = static_cast<std::uint8_t>(v);
  } else if (n == 2) {
    // The first byte, 241 to 248, carries the high part of v - 240. For 1000, d is 760, giving the
    // bytes 243 and 248; the largest value, 2287, gives 248 and 255.
    std::uint64_t d = v - 240;
    p[0] = static_cast<std::uint8_t>(241 + d / 256);
    p[1] = static_cast<std::uint8_t>(d % 256);
  } else if (n == 3) {
    // Two bytes hold 0 to 65535 above the base 2288, hence the limit 67824. The high byte comes
    // first here, unlike in the longer forms.
    std::uint64_t d = v - 2288;
    p[0] = 249;
    p[1] = static_cast<std::uint8_t>(d >> 8);
    p[2] = static_cast<std::uint8_t>(d);
  } else {
    // 250..255 announce 3..8 further bytes, least significant first, no base subtracted.
    p[0] = static_cast<std::uint8_t>(247 + (n - 1));
    // 70000 is 0x011170 and is written as 250, 0x70, 0x11, 0x01.
    for (std::size_t i = 1; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (i - 1)));
  }
  buf = buf.subspan(n);
}

tl::expected<std::uint64_t, Error> varint_decode(std::span<const std::uint8_t>& in) {
  if (in.empty()) return corruption();
  const std::uint8_t* p = in.data();
  std::uint8_t b = p[0];
  // The value and its length are gathered first and the span moves once at the end, so an early
  // return leaves the cursor where it was.
  std::uint64_t v;
  std::size_t used;
  if (b <= 240) {
    v = b;
    used = 1;
  } else if (b <= 248) {
    if (in.size() < 2) return corruption();
    // Reverses the two-byte form: 243 and 248 give 2 * 256 + 248 + 240 = 1000.
    v = (std::uint64_t{b} - 241) * 256 + p[1] + 240;
    used = 2;
  } else if (b == 249) {
    if (in.size() < 3) return corruption();
    v = 2288 + (std::uint64_t{p[1]} << 8) + p[2];
    used = 3;
  } else {
    // First bytes 250 to 255 give 3 to 8 further bytes, so the largest shift below is 56.
    std::size_t extra = std::size_t{b} - 247;
    if (in.size() < 1 + extra) return corruption();
    v = 0;
    for (std::size_t i = 0; i < extra; ++i) v |= std::uint64_t{p[1 + i]} << (8 * i);
    used = 1 + extra;
  }
  in = in.subspan(used);
  return v;
}

// Shifting out single bytes fixes the stored order whatever the host's byte order, and p needs no
// alignment.
void put_u32_le(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64_le(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32_le(const std::uint8_t* p) noexcept {
  std::uint32_t v = 0;
  // Starts at the highest byte, so each shift makes room for the next lower one.
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get_u64_le(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void ByteWriter::u8(std::uint8_t v) noexcept {
  need_room(rest_, 1);
  rest_[0] = v;
  rest_ = rest_.subspan(1);
}

void ByteWriter::bytes(std::span<const std::uint8_t> b) noexcept {
  need_room(rest_, b.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(rest_.data(), b.data(), b.size());
  rest_ = rest_.subspan(b.size());
}

void ByteWriter::u32_le(std::uint32_t v) noexcept {
  need_room(rest_, 4);
  put_u32_le(rest_.data(), v);
  rest_ = rest_.subspan(4);
}

void ByteWriter::u64_le(std::uint64_t v) noexcept {
  need_room(rest_, 8);
  put_u64_le(rest_.data(), v);
  rest_ = rest_.subspan(8);
}

tl::expected<std::uint8_t, Error> ByteReader::u8() {
  if (rest_.empty()) return corruption();
  std::uint8_t v = rest_[0];
  rest_ = rest_.subspan(1);
  return v;
}

tl::expected<std::span<const std::uint8_t>, Error> ByteReader::take(std::size_t n) {
  if (n > rest_.size()) return corruption();
  // A view into the input, not a copy: it is valid only as long as the underlying bytes are.
  auto out = rest_.first(n);
  rest_ = rest_.subspan(n);
  return out;
}

tl::expected<std::uint32_t, Error> ByteReader::u32_le() {
  if (rest_.size() < 4) return corruption();
  std::uint32_t v = get_u32_le(rest_.data());
  rest_ = rest_.subspan(4);
  return v;
}

tl::expected<std::uint64_t, Error> ByteReader::u64_le() {
  if (rest_.size() < 8) return corruption();
  std::uint64_t v = get_u64_le(rest_.data());
  rest_ = rest_.subspan(8);
  return v;
}

tl::expected<std::int64_t, Error> ByteReader::i64_le() {
  auto v = u64_le();
  if (!v) return tl::make_unexpected(v.error());
  // The cast keeps the bit pattern, so eight 0xFF bytes read as -1, matching the cast in
  // ByteWriter::i64_le.
  return static_cast<std::int64_t>(*v);
}

std::size_t ivec_serialized_size(std::span<const std::uint8_t> bytes) noexcept {
  // The length prefix counts too: 300 bytes need 2 + 300 = 302.
  return varint_size(bytes.size()) + bytes.size();
}

void ivec_serialize(std::span<const std::uint8_t> bytes, ByteWriter& out) noexcept {
  out.varint(bytes.size());
  out.bytes(bytes);
}

tl::expected<IVec, Error> ivec_deserialize(ByteReader& in) {
  // Kept because the length is consumed before it can be checked; the rewind below puts the reader
  // back at the start of the item.
  auto saved = in.rest();
  auto len = in.varint();
  if (!len) return tl::make_unexpected(len.error());
  // Compare against what remains, never pos + len: a huge length must not wrap.
  if (*len > in.remaining()) {
    in.rest_ref() = saved;
    return corruption();
  }
  // Cannot fail after the check above, so the result is used untested.
  auto bytes = in.take(static_cast<std::size_t>(*len));
  return IVec(*bytes);
}

tl::expected<std::vector<IVec>, Error> ivec_deserialize_list(ByteReader& in, std::uint64_t n) {
  std::vector<IVec> out;
  // n comes from the input: never reserve by it.
  while (out.size() < n && !in.empty()) {
    auto item = ivec_deserialize(in);
    // Items decoded so far are dropped with the error; the reader stays after the last good one.
    if (!item) return tl::make_unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

tl::expected<std::optional<std::pair<IVec, PageId>>, Error> name_pid_deserialize(ByteReader& in) {
  // Only a clean end before the name means no more entries. Input that ends after a name is an
  // error, and the name then stays consumed.
  if (in.empty()) return std::optional<std::pair<IVec, PageId>>{};
  auto name = ivec_deserialize(in);
  if (!name) return tl::make_unexpected(name.error());
  auto pid = in.varint();
  if (!pid) return tl::make_unexpected(pid.error());
  return std::optional<std::pair<IVec, PageId>>(std::in_place, std::move(*name), *pid);
}

}  // namespace dravo
