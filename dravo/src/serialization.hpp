// Byte-level encoding shared by every on-disk format: the varint, little-endian fixed integers,
// and the serialized IVec.
//
// Writers work on a buffer the caller sized with the matching size function, and cannot fail:
// too little room is a broken invariant that stops the process. Readers never trust their input:
// anything short or malformed is Corruption with no location, and nothing is read past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dravo/error.hpp>
#include <dravo/ivec.hpp>
#include <dravo/types.hpp>
#include <optional>
#include <span>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace dravo {

using ReadResult = tl::unexpected<Error>;

inline tl::unexpected<Error> corruption() { return tl::make_unexpected(Error::corruption()); }

// ---- varint: 1 byte up to 240, 2 below 2288, 3 below 67824, then 4..9 ----

std::size_t varint_size(std::uint64_t value) noexcept;
// Writes at the front of buf and advances it past the encoding.
void varint_encode(std::uint64_t value, std::span<std::uint8_t>& buf) noexcept;
// Reads one varint from the front of in and advances it; on failure in is unchanged.
tl::expected<std::uint64_t, Error> varint_decode(std::span<const std::uint8_t>& in);

// Writes fields one after another into a pre-sized buffer.
class ByteWriter {
 public:
  explicit ByteWriter(std::span<std::uint8_t> out) noexcept : rest_(out), size_(out.size()) {}

  void u8(std::uint8_t v) noexcept;
  void bytes(std::span<const std::uint8_t> b) noexcept;
  void u32_le(std::uint32_t v) noexcept;
  void u64_le(std::uint64_t v) noexcept;
  void i64_le(std::int64_t v) noexcept { u64_le(static_cast<std::uint64_t>(v)); }
  void varint(std::uint64_t v) noexcept { varint_encode(v, rest_); }

  std::size_t written() const noexcept { return size_ - rest_.size(); }
  std::span<std::uint8_t> rest() const noexcept { return rest_; }

 private:
  std::span<std::uint8_t> rest_;
  std::size_t size_;
};

// A cursor over untrusted bytes.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> in) noexcept : rest_(in) {}

  std::size_t remaining() const noexcept { return rest_.size(); }
  bool empty() const noexcept { return rest_.empty(); }
  std::span<const std::uint8_t> rest() const noexcept { return rest_; }
  std::span<const std::uint8_t>& rest_ref() noexcept { return rest_; }

  tl::expected<std::uint8_t, Error> u8();
  tl::expected<std::span<const std::uint8_t>, Error> take(std::size_t n);
  tl::expected<std::uint32_t, Error> u32_le();
  tl::expected<std::uint64_t, Error> u64_le();
  tl::expected<std::int64_t, Error> i64_le();
  tl::expected<std::uint64_t, Error> varint() { return varint_decode(rest_); }

 private:
  std::span<const std::uint8_t> rest_;
};

void put_u32_le(std::uint8_t* p, std::uint32_t v) noexcept;
void put_u64_le(std::uint8_t* p, std::uint64_t v) noexcept;
std::uint32_t get_u32_le(const std::uint8_t* p) noexcept;
std::uint64_t get_u64_le(const std::uint8_t* p) noexcept;

// ---- serialized IVec: varint length, then the bytes ----

std::size_t ivec_serialized_size(std::span<const std::uint8_t> bytes) noexcept;
inline std::size_t ivec_serialized_size(const IVec& v) noexcept {
  return ivec_serialized_size(v.bytes());
}
void ivec_serialize(std::span<const std::uint8_t> bytes, ByteWriter& out) noexcept;
inline void ivec_serialize(const IVec& v, ByteWriter& out) noexcept {
  ivec_serialize(v.bytes(), out);
}

// A fresh IVec (inline up to 22 bytes, else a new counted buffer holding a copy).
tl::expected<IVec, Error> ivec_deserialize(ByteReader& in);
// Up to n items: running out of input ends the list early without error; a malformed item ends
// it with that item's error.
tl::expected<std::vector<IVec>, Error> ivec_deserialize_list(ByteReader& in, std::uint64_t n);
// None at the end of input; otherwise one name then one varint page id.
tl::expected<std::optional<std::pair<IVec, PageId>>, Error> name_pid_deserialize(ByteReader& in);

}  // namespace dravo
