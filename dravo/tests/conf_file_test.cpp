/*
 * Follows the stored settings through their whole round trip: defaults become text, the text
 * becomes checksummed file bytes, and those are split and parsed back into a StoredConf. The
 * reader's rules are then tested on hand-written text given straight to the parser, so no checksum
 * plays a part there.
 */
#include "conf_file.hpp"

#include <gtest/gtest.h>

namespace dravo {
namespace {

// The span borrows the characters, so the string behind the view must outlive it.
std::span<const std::uint8_t> conf_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ConfFile, DefaultsWriteSixtyTwoBytes) {
  Inner defaults;
  EXPECT_EQ(conf_text(defaults), "segment_size: 524288\nuse_compression: false\nversion: 0.34\n");
  auto file = encode_conf_file(defaults);
  // The three lines take 21 + 23 + 14 = 58 bytes, which leaves 4 bytes besides the text.
  ASSERT_EQ(file.size(), 62u);
  auto parts = split_conf_file(file);
  EXPECT_TRUE(parts.crc_ok);
  EXPECT_EQ(parts.text.size(), 58u);
  auto parsed = parse_conf_text(parts.text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (StoredConf{524288, false, 0, 34}));
  // Bytes 3 and 61 are 58 apart, so a flip is tried near each end of the file.
  for (std::size_t i : {std::size_t{3}, file.size() - 1}) {
    auto damaged = file;
    damaged[i] ^= 1;
    EXPECT_FALSE(split_conf_file(damaged).crc_ok) << i;
  }
}

TEST(ConfFile, ReaderRules) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<StoredConf> want;  // none: Corruption
  };
  const std::string ok_tail = "use_compression: false\nversion: 0.34\n";
  // Pieces after the second are dropped: "4096: x" reads as 4096 and 1.2.3 as {1, 2}. A leading
  // plus is accepted, so +256 replaces the earlier 1.
  Case cases[] = {
      {"crlf and extra pieces",
       "segment_size: 4096: x\r\nuse_compression: true\r\nversion: 1.2.3\r\n",
       StoredConf{4096, true, 1, 2}},
      {"later line wins, unknown keys ignored",
       "segment_size: 1\nsegment_size: +256\nzzz: 1\n" + ok_tail, StoredConf{256, false, 0, 34}},
      {"no final newline", "segment_size: 256\nuse_compression: false\nversion: 0.34",
       StoredConf{256, false, 0, 34}},
      {"line without separator", "segment_size 256\n" + ok_tail, std::nullopt},
      {"empty line", "segment_size: 256\n\n" + ok_tail, std::nullopt},
      {"missing segment_size", ok_tail, std::nullopt},
      {"bad segment_size", "segment_size: 12a\n" + ok_tail, std::nullopt},
      {"bad compression", "segment_size: 256\nuse_compression: yes\nversion: 0.34\n", std::nullopt},
      {"missing version", "segment_size: 256\nuse_compression: false\n", std::nullopt},
      {"version without minor", "segment_size: 256\nuse_compression: false\nversion: 3\n",
       std::nullopt},
      {"version bad major", "segment_size: 256\nuse_compression: false\nversion: x.1\n",
       std::nullopt},
      {"version bad minor", "segment_size: 256\nuse_compression: false\nversion: 0.x\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_conf_text(conf_bytes(c.text));
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().display();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().display(), "Read corrupted data at file offset None backtrace ()")
          << c.name;
    }
  }
  // A lone 0xE9 is not valid UTF-8. Both other keys are missing here too, yet the answer is
  // Unsupported, not Corruption.
  auto latin1 = parse_conf_text(conf_bytes("segment_size: 25\xE9\n"));
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().display(),
            "Unsupported: failed to open database that may have been created using a dravo version "
            "earlier than 0.29");
}

}  // namespace
}  // namespace dravo
