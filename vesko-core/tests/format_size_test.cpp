/*
 * Checks the size texts at the edges of each unit, where the choice of unit and the rounding to
 * one decimal meet.
 */
#include "vesko-core/format_size.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vesko::core {
namespace {

TEST(FormatSizeTest, UnitsAndRounding) {
  // The unit is chosen before rounding: 1048575 bytes is below 1 MB, so 1023.999 KB shows as
  // 1024.0 KB. GB is the largest unit, so bigger values just grow in digits.
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // exactly 1.25: the tie goes to the even digit
      {1792, "1.8 KB"},  // exactly 1.75
      {1126, "1.1 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776ULL, "1024.0 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "17179869184.0 GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(format_size(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace vesko::core
