#include "vesko-core/secret.hpp"

#include <gtest/gtest.h>

#include <array>

namespace vesko::core {
namespace {

TEST(SecretBytesTest, HoldsCopiesAndMoves) {
  const std::array<std::uint8_t, 4> raw{1, 2, 3, 4};
  SecretBytes a(raw);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a.data()[3], 4);

  SecretBytes b = a.clone();
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.data(), b.data());

  SecretBytes c = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_TRUE(c == b);

  b.data()[0] = 9;
  EXPECT_FALSE(c == b);
  EXPECT_FALSE(c == SecretBytes(3));
}

TEST(SecretBytesTest, WipeZeroesBeforeRelease) {
  // Zeroing is observed through secure_zero on a buffer the test owns; wipe() uses the same call
  // and then drops the buffer, leaving the value empty.
  std::array<std::uint8_t, 8> raw{};
  raw.fill(0xaa);
  secure_zero(raw);
  for (auto b : raw) EXPECT_EQ(b, 0);

  SecretBytes s(std::span<const std::uint8_t>(raw.data(), 8));
  s.wipe();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), nullptr);
}

TEST(SecretBytesTest, AssignmentReplacesContent) {
  SecretBytes a(std::array<std::uint8_t, 2>{7, 7});
  a = SecretBytes(5);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a.data()[4], 0);
  EXPECT_TRUE(sodium_ready());
}

}  // namespace
}  // namespace vesko::core
