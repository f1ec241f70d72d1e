/*
 * Pins the byte layout of the log on disk: the CRC, segment and message headers, the filler at the
 * end of a segment, disk pointers and blob files. Golden bytes fix the layout itself, while round
 * trips and altered bytes show how damage is reported. The decoders report it differently. A
 * segment header with a wrong CRC still decodes but has ok set to false, a message header hands
 * back its stored CRC to be compared with message_crc, and a blob file with a wrong CRC gives an
 * error.
 */
#include "pagecache/log_format.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string_view>

#include "pagecache/blob_io.hpp"
#include "pagecache/disk_pointer.hpp"
#include "support/bytes.hpp"

namespace dravo::pagecache {
namespace {

using dravo::testing::hex;
using dravo::testing::to_hex;

std::vector<std::uint8_t> vec(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// The result is only a view, so the text must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every checksum on disk is this CRC; a different polynomial, reflection or final xor would make
// every existing log, snapshot and blob unreadable.
TEST(Crc32, KnownValues) {
  // These are named variables because the cases below hold views of them; temporaries would be
  // gone before the loop reads them.
  const std::string zeros(32, '\0'), ones(32, '\xFF');
  struct Case {
    std::string_view text;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"abc", 0x352441C2u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {zeros, 0x190A55ADu},
      {ones, 0xFF6CAB0Bu},
  };
  for (const auto& c : cases) EXPECT_EQ(crc32(bytes_of(c.text)), c.crc) << '"' << c.text << '"';
  EXPECT_EQ(crc32({}, 0xCBF43926u), 0xCBF43926u) << "an empty piece keeps the running value";
}

// Long inputs at every alignment, cut anywhere, against zlib's table-driven CRC: the vector path
// must agree with it on the folding, the tail and the pieces before and after the aligned middle.
TEST(Crc32, LongUnalignedAndPiecewiseMatchZlib) {
  // The 64 spare bytes leave room for the longest piece, 1 << 20 bytes, to start at offsets up to
  // 15.
  std::vector<std::uint8_t> buf((1u << 20) + 64);
  std::mt19937 rng(7);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  auto reference = [](std::span<const std::uint8_t> s) {
    // The leading :: picks zlib's function; without it the name would find the crc32 under test.
    return static_cast<std::uint32_t>(::crc32(0L, s.data(), static_cast<uInt>(s.size())));
  };
  for (std::size_t len :
       {1u, 15u, 16u, 17u, 63u, 64u, 65u, 255u, 256u, 257u, 4095u, 65537u, 1u << 20}) {
    for (std::size_t off = 0; off < 16; ++off) {
      const auto piece = std::span<const std::uint8_t>(buf).subspan(off, len);
      const std::uint32_t whole = crc32(piece);
      ASSERT_EQ(whole, reference(piece)) << "len " << len << " offset " << off;
      for (std::size_t cut : {std::size_t{0}, std::size_t{1}, len / 3, len - 1, len}) {
        // The CRC of the first part is passed in as the running value for the rest. Cuts at 0 and
        // len make one of the two parts empty.
        EXPECT_EQ(crc32(piece.subspan(cut), crc32(piece.first(cut))), whole)
            << "len " << len << " offset " << off << " cut " << cut;
      }
    }
  }
}

TEST(SegmentHeader, GoldenBytesAndXor) {
  // Both numbers are stored little-endian after an xor with the largest signed 64-bit value. An
  // lsn of 0 therefore becomes 0x7FFFFFFFFFFFFFFF and a max_stable_lsn of -1 becomes
  // 0x8000000000000000, so neither field is all zeros here.
  auto h = encode_segment_header(0, -1);
  auto bytes = vec(h);
  EXPECT_EQ(to_hex(std::vector<std::uint8_t>(bytes.begin() + 4, bytes.begin() + 12)),
            "FF FF FF FF FF FF FF 7F");
  EXPECT_EQ(to_hex(std::vector<std::uint8_t>(bytes.begin() + 12, bytes.end())),
            "00 00 00 00 00 00 00 80");
  auto d = decode_segment_header(h);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->ok);
  EXPECT_EQ(d->lsn, 0);
  EXPECT_EQ(d->max_stable_lsn, -1);
  EXPECT_EQ(d->debug(), "SegmentHeader { lsn: 0, max_stable_lsn: -1, ok: true }");
}

TEST(SegmentHeader, AnyChangedByteFailsTheCrc) {
  auto good = encode_segment_header(524288 * 3, 524288 * 2 + 77);
  // The loop includes the four CRC bytes themselves, since damage there must be noticed as well.
  for (std::size_t i = 0; i < SEG_HEADER_LEN; ++i) {
    for (std::uint8_t bit : {0x01, 0x80}) {
      auto bad = good;
      bad[i] ^= bit;
      auto d = decode_segment_header(bad);
      ASSERT_TRUE(d);
      EXPECT_FALSE(d->ok) << "byte " << i;
    }
  }
  // One byte short of a full header is a decoding error, not a header with ok set to false.
  EXPECT_FALSE(decode_segment_header(std::span<const std::uint8_t>(good).first(19)));
}

TEST(MessageHeader, RoundTripAndChecksum) {
  MessageHeader h;
  h.kind = MessageKind::InlineNode;
  h.len = 3;
  h.segment_number = 2288;
  h.pid = ~PageId{0};
  std::size_t n = h.serialized_size();
  // The sum is 4 CRC bytes and 1 kind byte, then 1 byte for len, 3 for the segment number and 9
  // for the pid. The numbers have variable length, so the body starts at a different place in
  // different messages.
  EXPECT_EQ(n, 5u + 1 + 3 + 9);
  std::vector<std::uint8_t> msg(n + 3);
  h.serialize(msg);
  msg[n] = 'a';
  msg[n + 1] = 'b';
  msg[n + 2] = 'c';
  // Sealing comes after the body is filled in because the CRC covers it; a later change to any
  // body byte would break the match.
  seal_message_crc(msg, n);
  auto d = decode_message_header(msg);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->second, n);
  EXPECT_EQ(d->first.kind, MessageKind::InlineNode);
  EXPECT_EQ(d->first.len, 3u);
  EXPECT_EQ(d->first.segment_number, 2288u);
  EXPECT_EQ(d->first.pid, ~PageId{0});
  std::span<const std::uint8_t> all(msg);
  EXPECT_EQ(d->first.crc32, message_crc(all.first(n), all.subspan(n)));
  // CRC-32 over body then header bytes 4.., inverted.
  std::uint32_t plain = crc32(all.subspan(4, n - 4), crc32(all.subspan(n)));
  EXPECT_NE(d->first.crc32, plain);
  EXPECT_EQ(d->first.crc32, plain ^ 0xFFFFFFFFu);
  EXPECT_EQ(d->first.debug().substr(0, 22), "MessageHeader { crc32:");

  // A flipped body byte no longer matches.
  msg[n + 1] ^= 4;
  EXPECT_NE(d->first.crc32, message_crc(all.first(n), all.subspan(n)));
}

TEST(MessageHeader, ShortAndDamagedInput) {
  // The inputs stop one field later each time: nothing at all, the CRC, the kind, the length, and
  // last a segment number that breaks off before its final byte.
  const char* cases[] = {"", "00 00 00 00", "00 00 00 00 08", "00 00 00 00 08 05",
                         "00 00 00 00 08 05 F9 00"};
  for (const char* c : cases) {
    auto b = hex(c);
    auto d = decode_message_header(b);
    ASSERT_FALSE(d) << c;
    EXPECT_EQ(d.error().kind(), Error::Kind::Corruption);
  }
  // An all-zero region reads as a Corrupted message with everything zero.
  std::vector<std::uint8_t> zeros(32);
  auto z = decode_message_header(zeros);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->first.kind, MessageKind::Corrupted);
  // The 8 bytes are the CRC, the kind and three numbers that take one byte each when zero.
  EXPECT_EQ(z->second, 8u);
}

TEST(MessageKinds, BytesAndLogKinds) {
  // Bytes 0 to 11 have a meaning of their own. 12 is the first one past them and 255 the largest,
  // and both must fall back to Corrupted instead of becoming an enum value without a name.
  struct {
    std::uint8_t byte;
    MessageKind kind;
    LogKind log;
    const char* name;
  } cases[] = {
      {0, MessageKind::Corrupted, LogKind::Corrupted, "Corrupted"},
      {1, MessageKind::Canceled, LogKind::Skip, "Canceled"},
      {2, MessageKind::Cap, LogKind::Skip, "Cap"},
      {3, MessageKind::BatchManifest, LogKind::Skip, "BatchManifest"},
      {4, MessageKind::Free, LogKind::Free, "Free"},
      {5, MessageKind::Counter, LogKind::Replace, "Counter"},
      {6, MessageKind::InlineMeta, LogKind::Replace, "InlineMeta"},
      {7, MessageKind::BlobMeta, LogKind::Replace, "BlobMeta"},
      {8, MessageKind::InlineNode, LogKind::Replace, "InlineNode"},
      {9, MessageKind::BlobNode, LogKind::Replace, "BlobNode"},
      {10, MessageKind::InlineLink, LogKind::Link, "InlineLink"},
      {11, MessageKind::BlobLink, LogKind::Link, "BlobLink"},
      {12, MessageKind::Corrupted, LogKind::Corrupted, "Corrupted"},
      {255, MessageKind::Corrupted, LogKind::Corrupted, "Corrupted"},
  };
  for (const auto& c : cases) {
    MessageKind k = message_kind_from_byte(c.byte);
    EXPECT_EQ(k, c.kind) << int(c.byte);
    EXPECT_EQ(log_kind_of(k), c.log) << int(c.byte);
    EXPECT_STREQ(message_kind_name(k), c.name);
  }
  EXPECT_EQ(blob_kind_for(MessageKind::InlineLink), MessageKind::BlobLink);
  EXPECT_EQ(segment_number_debug(3), "SegmentNumber(3)");
}

TEST(SegmentTail, CapOrZeros) {
  // Filling with 0xAB first shows that the function overwrites the whole tail and does not count
  // on it being zero.
  std::vector<std::uint8_t> tail(100, 0xAB);
  write_segment_tail(tail, 3);
  auto h = decode_message_header(tail);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->second, 16u);
  EXPECT_EQ(to_hex(std::vector<std::uint8_t>(tail.begin() + 4, tail.begin() + 16)),
            "02 44 03 FF FF FF FF FF FF FF FF FF");
  // The length is the tail less 32, here 100 - 32 = 68. The header takes only 16 bytes, so the CRC
  // covers the body at bytes 16 to 83 and the last 16 bytes are zeros outside the message.
  EXPECT_EQ(h->first.len, 68u);
  for (std::size_t i = 16; i < tail.size(); ++i) ASSERT_EQ(tail[i], 0) << i;
  std::span<const std::uint8_t> all(tail);
  EXPECT_EQ(h->first.crc32, message_crc(all.first(16), all.subspan(16, 68)));

  // Below 32 bytes no Cap is written and the tail is just zeros. The size 0 shows that an empty
  // tail is accepted.
  for (std::size_t r : {31u, 1u, 0u}) {
    std::vector<std::uint8_t> small(r, 0xAB);
    write_segment_tail(small, 3);
    EXPECT_EQ(small, std::vector<std::uint8_t>(r, 0)) << r;
  }
  // 32 bytes is the smallest tail that gets a Cap, and its body is then empty.
  std::vector<std::uint8_t> exact(32, 0xAB);
  write_segment_tail(exact, 70000);
  auto e = decode_message_header(exact);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first.kind, MessageKind::Cap);
  EXPECT_EQ(e->first.len, 0u);
}

TEST(Placement, RedZoneAndBlobThreshold) {
  // A message may start no earlier than byte 20, just after the segment header, and no later than
  // 32 bytes before the end, which is 224 in a segment of 256.
  EXPECT_FALSE(message_may_start_at(19, 256));
  EXPECT_TRUE(message_may_start_at(20, 256));
  EXPECT_TRUE(message_may_start_at(224, 256));
  EXPECT_FALSE(message_may_start_at(225, 256));
  for (std::uint64_t seg : {256ull, 4096ull, 524288ull}) {
    // The limit itself still counts as inline. For a segment of 256 it is 64 - 52 = 12, which the
    // two fixed checks after the loop repeat.
    std::uint64_t limit = seg / 4 - 52;
    EXPECT_FALSE(over_blob_threshold(limit, seg)) << seg;
    EXPECT_TRUE(over_blob_threshold(limit + 1, seg)) << seg;
  }
  EXPECT_FALSE(over_blob_threshold(12, 256));
  EXPECT_TRUE(over_blob_threshold(13, 256));
}

TEST(DiskPointerCodec, GoldenAndDamaged) {
  struct {
    DiskPointer p;
    const char* bytes;
  } cases[] = {
      {DiskPointer::blob(5, 300), "01 05 2C 01 00 00 00 00 00 00"},
      {DiskPointer::inline_at(0), "00 00"},
      {DiskPointer::inline_at(4096), "00 F9 07 10"},
  };
  for (const auto& c : cases) {
    // The buffer gets exactly the announced size, so a size that is too large would show up as
    // extra bytes in the comparison.
    std::vector<std::uint8_t> out(disk_pointer_serialized_size(c.p));
    ByteWriter w(out);
    disk_pointer_serialize(c.p, w);
    EXPECT_EQ(to_hex(out), c.bytes);
    ByteReader r(out);
    auto back = disk_pointer_deserialize(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.p);
  }
  // In turn these are empty input, an unknown kind byte, a blob pointer cut off after 4 of its 10
  // bytes, and an inline pointer without its offset.
  for (const char* bad : {"", "02 05", "01 05 2C 01", "00"}) {
    auto b = hex(bad);
    ByteReader r(b);
    auto got = disk_pointer_deserialize(r);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().debug(), "Corruption { at: None, bt: () }");
  }
}

TEST(BlobFile, PlainCrcOverKindAndBody) {
  std::vector<std::uint8_t> body = {1, 2, 3, 4, 5};
  auto file = encode_blob_file(MessageKind::BlobNode, body);
  // The file is 4 CRC bytes, 1 kind byte and the 5 bytes of the body.
  ASSERT_EQ(file.size(), 10u);
  EXPECT_EQ(file[4], 9);
  std::uint8_t k = 9;
  // Here the kind byte goes into the CRC before the body, the reverse of a message, where the body
  // comes first.
  std::uint32_t want = crc32(body, crc32(std::span<const std::uint8_t>(&k, 1)));
  EXPECT_EQ(get_u32_le(file.data()), want) << "not inverted";
  auto ok = decode_blob_file(file, 77);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind_byte, 9);
  EXPECT_EQ(vec(ok->body), body);
  for (std::size_t i = 0; i < file.size(); ++i) {
    auto bad = file;
    bad[i] ^= 0x10;
    // The 77 passed in serves to name the blob in the error, as the expected text shows.
    auto d = decode_blob_file(bad, 77);
    ASSERT_FALSE(d) << i;
    EXPECT_EQ(d.error().display(),
              "Read corrupted data at file offset Some(Blob(0, 77)) backtrace ()");
  }
  // Four bytes hold a CRC but no kind byte, so there is nothing to decode.
  EXPECT_FALSE(decode_blob_file(std::span<const std::uint8_t>(file).first(4), 77));
}

}  // namespace
}  // namespace dravo::pagecache
