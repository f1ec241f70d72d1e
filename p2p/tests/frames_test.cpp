/*
 * Pins the exact wire bytes of multistream messages and Yamux headers, so that a codec which
 * merely agrees with itself does not pass. Tables pair values with hex and run them through encode
 * and decode. Further inputs are cut short, malformed or followed by other data, to fix which
 * status the decoder returns.
 */
#include <gtest/gtest.h>

#include "p2p/multistream.hpp"
#include "p2p/yamux.hpp"

namespace p2p {
namespace {

TEST(MultistreamFrames, KnownBytes) {
  struct Case {
    const char* text;
    const char* hex;
  };
  // The length prefix counts the closing newline: "/noise" has 6 characters, so its prefix is 07,
  // and "na" gets 03.
  const Case cases[] = {
      {"/multistream/1.0.0", "132f6d756c746973747265616d2f312e302e300a"},
      {"/noise", "072f6e6f6973650a"},
      {"/yamux/1.0.0", "0d2f79616d75782f312e302e300a"},
      {"na", "036e610a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(mss::encode(c.text)), c.hex);
    mss::Decoded d;
    const Bytes raw = from_hex(c.hex);
    ASSERT_EQ(mss::decode(raw, d), mss::DecodeStatus::ok);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.consumed, raw.size());
  }
}

TEST(MultistreamFrames, DecodeLeavesWhatFollowsAndRejectsBadForms) {
  Bytes two = mss::encode("/multistream/1.0.0");
  const Bytes rest = from_hex("0020aabb");  // the start of a Noise frame
  two.insert(two.end(), rest.begin(), rest.end());
  mss::Decoded d;
  ASSERT_EQ(mss::decode(two, d), mss::DecodeStatus::ok);
  // consumed must stop right after the newline, since the bytes behind it belong to the next
  // protocol.
  EXPECT_EQ(to_hex(ByteView(two).subspan(d.consumed)), "0020aabb");

  struct Case {
    const char* hex;
    mss::DecodeStatus status;
  };
  // The third row announces 7 bytes but brings 6, so more input could complete it. A length of 00
  // leaves no room even for the newline.
  const Case cases[] = {
      {"", mss::DecodeStatus::incomplete},
      {"07", mss::DecodeStatus::incomplete},
      {"072f6e6f697365", mss::DecodeStatus::incomplete},
      {"072f6e6f69736521", mss::DecodeStatus::invalid},  // no newline
      {"00", mss::DecodeStatus::invalid},
      {"8110", mss::DecodeStatus::invalid},    // 2049 bytes: over the limit
      {"808001", mss::DecodeStatus::invalid},  // three length bytes
  };
  for (const auto& c : cases) EXPECT_EQ(mss::decode(from_hex(c.hex), d), c.status) << c.hex;
}

TEST(YamuxFrames, HeaderKnownBytesBothWays) {
  struct Case {
    yamux::Header h;
    const char* hex;
  };
  // Flags fill bytes 2 and 3, and 16384 appears as 00004000 in the last four.
  const Case cases[] = {
      {{0, yamux::Type::window_update, yamux::syn, 1, 0}, "000100010000000100000000"},
      {{0, yamux::Type::data, yamux::ack, 2, 16384}, "000000020000000200004000"},
      {{0, yamux::Type::window_update, yamux::fin, 3, 0}, "000100040000000300000000"},
      {{0, yamux::Type::window_update, yamux::rst, 5, 0}, "000100080000000500000000"},
      {{0, yamux::Type::ping, yamux::ack, 0, 42}, "00020002000000000000002a"},
      {{0, yamux::Type::go_away, 0, 0, 1}, "000300000000000000000001"},
  };
  for (const auto& c : cases) {
    std::uint8_t raw[yamux::kHeaderSize];
    yamux::encode_header(c.h, raw);
    EXPECT_EQ(to_hex(ByteView(raw, sizeof raw)), c.hex);
    // Decoding starts from the expected hex, not from raw, so matching mistakes in both directions
    // can't cancel out.
    auto back = yamux::decode_header(from_hex(c.hex));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.h);
  }
  EXPECT_FALSE(yamux::decode_header(from_hex("010000000000000100000000")));  // version 1
  EXPECT_FALSE(yamux::decode_header(from_hex("000400000000000100000000")));  // type 4
  EXPECT_FALSE(yamux::decode_header(from_hex("0000000000000001000000")));    // short
}

}  // namespace
}  // namespace p2p
