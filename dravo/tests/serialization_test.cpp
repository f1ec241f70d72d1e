/*
 * Pins the byte format of varints and of length-prefixed IVecs, and how their readers treat
 * damaged input. Encoders and decoders advance the span or reader they are given, so the tests
 * judge bytes written or consumed by what remains. Fixed byte strings guard the format itself,
 * while round trips check that both directions agree.
 */
#include "serialization.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "support/bytes.hpp"

namespace dravo {
namespace {

using testing::hex;
using testing::to_hex;

std::vector<std::uint8_t> encode(std::uint64_t v) {
  std::vector<std::uint8_t> buf(9);
  std::span<std::uint8_t> rest(buf);
  varint_encode(v, rest);
  // Nine bytes is the longest form; varint_encode shrinks `rest` from the front, so the difference
  // is the length used.
  buf.resize(9 - rest.size());
  return buf;
}

// Values sit on both sides of the points where the length changes. F8 FF is 240 + 7 * 256 + 255 =
// 2287, the last two-byte value; from FA on, the bytes after the first are the plain value, lowest
// byte first: F0 08 01 is 0x0108F0 = 67824.
TEST(Varint, GoldenBytes) {
  struct {
    std::uint64_t value;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {240, "F0"},
      {241, "F1 01"},
      {2287, "F8 FF"},
      {2288, "F9 00 00"},
      {67823, "F9 FF FF"},
      {67824, "FA F0 08 01"},
      {(1ull << 24) - 1, "FA FF FF FF"},
      {1ull << 24, "FB 00 00 00 01"},
      {1ull << 32, "FC 00 00 00 00 01"},
      {1ull << 40, "FD 00 00 00 00 00 01"},
      {1ull << 48, "FE 00 00 00 00 00 00 01"},
      {1ull << 56, "FF 00 00 00 00 00 00 00 01"},
      {std::numeric_limits<std::uint64_t>::max(), "FF FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    auto want = hex(c.bytes);
    EXPECT_EQ(to_hex(encode(c.value)), to_hex(want)) << c.value;
    EXPECT_EQ(varint_size(c.value), want.size()) << c.value;
    std::span<const std::uint8_t> in(want);
    auto got = varint_decode(in);
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(*got, c.value);
    EXPECT_TRUE(in.empty()) << "consumes exactly the bytes written";
  }
}

// A value need not use its shortest form: 241 is read from two bytes or from four. Input that ends
// before the length announced by its first byte is an error.
TEST(Varint, LongerFormsAndDamagedInput) {
  struct {
    const char* bytes;
    std::optional<std::uint64_t> want;  // none: Corruption
    std::size_t left;                   // bytes left after a successful decode
  } cases[] = {
      {"F1 01", 241, 0},
      {"FA F1 00 00", 241, 0},
      {"F0 AA", 240, 1},
      {"", std::nullopt, 0},
      {"F1", std::nullopt, 0},
      {"F9 00", std::nullopt, 0},
      {"FA 00 00", std::nullopt, 0},
      {"FF 00 00 00 00 00 00 00", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    std::span<const std::uint8_t> in(bytes);
    auto got = varint_decode(in);
    if (c.want) {
      ASSERT_TRUE(got) << c.bytes;
      EXPECT_EQ(*got, *c.want) << c.bytes;
      EXPECT_EQ(in.size(), c.left) << c.bytes;
    } else {
      ASSERT_FALSE(got) << c.bytes;
      EXPECT_EQ(got.error().display(), "Read corrupted data at file offset None backtrace ()");
      EXPECT_EQ(in.size(), bytes.size()) << "cursor unchanged on failure";
    }
  }
}

TEST(Varint, RandomRoundTrip) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // The random shift spreads values over all lengths; unshifted, nearly all would take nine
    // bytes.
    std::uint64_t v = rng() >> (rng() % 64);
    auto b = encode(v);
    ASSERT_EQ(b.size(), varint_size(v));
    std::span<const std::uint8_t> in(b);
    ASSERT_EQ(*varint_decode(in), v);
  }
}

// 241 needs two bytes and the buffer has one, so the writer must abort instead of writing past the
// end.
TEST(VarintDeathTest, WritingWithoutRoomStops) {
  std::uint8_t one[1];
  EXPECT_DEATH(
      {
        std::span<std::uint8_t> rest(one);
        varint_encode(241, rest);
      },
      "assertion failed: buf.len\\(\\) >= amount");
}

std::vector<std::uint8_t> serialize(const IVec& v) {
  std::vector<std::uint8_t> out(ivec_serialized_size(v));
  ByteWriter w(out);
  ivec_serialize(v, w);
  // The predicted size must match exactly, as callers allocate by it before writing.
  EXPECT_EQ(w.written(), out.size());
  return out;
}

TEST(IVecSerialization, LengthPrefixAndRoundTrip) {
  struct {
    std::size_t len;
    // The prefix is the varint of the length, so it grows at 241 and again at 2288. Lengths 22 and
    // 23 straddle the limit for inline storage instead.
    std::size_t prefix;
  } cases[] = {{0, 1}, {22, 1}, {23, 1}, {240, 1}, {241, 2}, {3000, 3}};
  for (const auto& c : cases) {
    IVec v(std::string(c.len, 'q'));
    auto bytes = serialize(v);
    EXPECT_EQ(bytes.size(), c.prefix + c.len) << c.len;
    ByteReader r(bytes);
    auto back = ivec_deserialize(r);
    ASSERT_TRUE(back) << c.len;
    EXPECT_EQ(*back, v);
    EXPECT_EQ(back->is_inline(), c.len <= 22);
    EXPECT_TRUE(r.empty());
  }
  EXPECT_EQ(to_hex(serialize(IVec())), "00");
}

TEST(IVecSerialization, ReadersNeverTrustLengths) {
  // In order: no prefix at all, five bytes promised but two present, the largest 64-bit length
  // with one byte behind it, and a two-byte prefix cut in half.
  const char* bad[] = {"", "05 61 62", "FF FF FF FF FF FF FF FF FF 00", "F1"};
  for (const char* b : bad) {
    auto bytes = hex(b);
    ByteReader r(bytes);
    auto got = ivec_deserialize(r);
    ASSERT_FALSE(got) << b;
    EXPECT_EQ(got.error().kind(), Error::Kind::Corruption);
  }
}

TEST(IVecSerialization, ListsAndNamePairs) {
  // Two complete items for a list of three: two items and no error.
  auto two = hex("01 61 02 62 63");
  ByteReader r(two);
  auto list = ivec_deserialize_list(r, 3);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1], IVec("bc"));

  // A malformed item ends the list with its error.
  auto broken = hex("01 61 05 62");
  // The first item is whole; the second promises five bytes and has one.
  ByteReader r2(broken);
  EXPECT_FALSE(ivec_deserialize_list(r2, 3));

  // A huge count from input does not allocate by it.
  auto one = hex("01 61");
  ByteReader r3(one);
  auto l3 = ivec_deserialize_list(r3, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(l3);
  EXPECT_EQ(l3->size(), 1u);

  auto pairs = hex("01 61 F1 01");
  ByteReader r4(pairs);
  auto p = name_pid_deserialize(r4);
  // Two layers: the outer one reports errors, the inner one whether a pair was there. An exhausted
  // reader gives success without a pair, which lets a loop end normally.
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->first, IVec("a"));
  EXPECT_EQ((*p)->second, 241u);
  auto end = name_pid_deserialize(r4);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  // A name without its pid is an error, unlike input that ends between pairs.
  auto cut = hex("01 61");
  ByteReader r5(cut);
  EXPECT_FALSE(name_pid_deserialize(r5));
}

}  // namespace
}  // namespace dravo
