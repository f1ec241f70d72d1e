/*
 * Pins the behaviour of the byte string IVec: where its storage form changes, how it orders,
 * prints and hashes, and how copies of a long value share one buffer. The sharing test watches the
 * count from arc::live_buffers(), so no unrelated buffer may be made or freed while it runs.
 */
#include <gtest/gtest.h>

#include <dravo/ivec.hpp>
#include <string>
#include <thread>
#include <vector>

#include "arc.hpp"

namespace dravo {
namespace {

IVec of(std::initializer_list<std::uint8_t> bytes) {
  return IVec(std::vector<std::uint8_t>(bytes));
}

TEST(IVec, FormBoundaryAt22Bytes) {
  // 22 bytes is the longest inline value and 23 the shortest that needs a buffer.
  std::string s22(22, 'a'), s23(23, 'a');
  IVec a(s22), b(s23);
  EXPECT_TRUE(a.is_inline());
  EXPECT_FALSE(b.is_inline());
  EXPECT_TRUE(IVec().is_inline());
  EXPECT_EQ(b.size(), 23u);
  // The shorter value is a prefix of the longer, so it sorts first even though the two are stored
  // in different forms.
  EXPECT_GT(b, a);
  EXPECT_NE(a, b);
  EXPECT_EQ(b.as_string_view(), s23);
}

TEST(IVec, OrderIsUnsignedLexicographic) {
  // The 0xFF case guards against comparing signed chars, where 0xFF would count as -1 and sort
  // below 0x01. The last case compares an inline value with a buffered one.
  struct {
    IVec a, b;
    std::strong_ordering want;
  } cases[] = {
      {IVec("ab"), IVec("abc"), std::strong_ordering::less},
      {IVec("b"), IVec("abc"), std::strong_ordering::greater},
      {of({0xFF}), of({0x01, 0x00}), std::strong_ordering::greater},
      {IVec(""), IVec(""), std::strong_ordering::equal},
      {IVec(std::string(30, 'x')), IVec(std::string(30, 'x')), std::strong_ordering::equal},
      {IVec(std::string(22, 'x')), IVec(std::string(23, 'x')), std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a <=> c.b, c.want) << c.a.debug() << " vs " << c.b.debug();
    EXPECT_EQ(c.a == c.b, c.want == std::strong_ordering::equal);
  }
}

TEST(IVec, DebugText) {
  EXPECT_EQ(IVec().debug(), "[]");
  EXPECT_EQ(IVec("fi").debug(), "[102, 105]");
  EXPECT_EQ(IVec("fi").debug_pretty(), "[\n    102,\n    105,\n]");
}

TEST(IVec, FxHashMixesLengthThenWords) {
  // h = length * K for the empty string; reference values worked by hand from the mixing rule.
  constexpr std::uint64_t K = 0x517cc1b727220a95ULL;
  auto rotl5 = [](std::uint64_t h) { return (h << 5) | (h >> 59); };
  EXPECT_EQ(IVec().fx_hash(), 0u);
  std::uint64_t h = 3 * K;
  h = (rotl5(h) ^ 'a') * K;
  h = (rotl5(h) ^ 'b') * K;
  h = (rotl5(h) ^ 'c') * K;
  EXPECT_EQ(IVec("abc").fx_hash(), h);
  // 13 bytes: one 8-byte word, one 4-byte word, one single byte.
  std::string s = "0123456789abc";
  std::uint64_t w8 = 0, w4 = 0;
  // Going from the highest index down builds a little-endian word: s[7] ends up in the top byte
  // and s[0] in the lowest, giving 0x3736353433323130. The next loop gives 0x62613938 in the same
  // way.
  for (int i = 7; i >= 0; --i) w8 = (w8 << 8) | static_cast<std::uint8_t>(s[i]);
  for (int i = 11; i >= 8; --i) w4 = (w4 << 8) | static_cast<std::uint8_t>(s[i]);
  h = 13 * K;
  h = (rotl5(h) ^ w8) * K;
  h = (rotl5(h) ^ w4) * K;
  h = (rotl5(h) ^ 'c') * K;
  EXPECT_EQ(IVec(s).fx_hash(), h);
}

TEST(IVec, SharedBufferFreedOnceByLastCopy) {
  // Only the difference from this starting count matters, so buffers that already exist do not
  // disturb the test.
  std::int64_t before = arc::live_buffers();
  {
    IVec a(std::string(100, 'z'));
    EXPECT_EQ(arc::live_buffers(), before + 1);
    IVec b = a;
    IVec c;
    c = b;
    IVec d = std::move(a);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(b.data(), c.data());  // copies share, never copy bytes
    EXPECT_EQ(d.data(), b.data());
    // This drops one share, but b and d still hold the buffer. The new five-byte value is inline
    // and adds none, so the count stays at one above the start.
    c = IVec("short");
    EXPECT_EQ(arc::live_buffers(), before + 1);
  }
  EXPECT_EQ(arc::live_buffers(), before);
}

}  // namespace
}  // namespace dravo
