/*
 * Checks how log messages and blob files are read back, using byte images built by hand, some
 * sound and some damaged. Blob files go to disk under "blobs", named by their LSN, while log
 * segments are laid out in memory and read through a PositionedReader. The lower layers, read_blob
 * and the two readers, are tested first, then read_message, which draws on both. The two levels
 * report damage differently: read_blob fails with an error, whereas read_message succeeds with a
 * result such as Corrupted or DanglingBlob and fails only when the bytes themselves cannot be
 * read.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "file_io.hpp"
#include "pagecache/blob_read.hpp"
#include "pagecache/log_format.hpp"
#include "pagecache/parallel_io_unix.hpp"
#include "pagecache/read_message.hpp"
#include "support/temp_dir.hpp"

namespace dravo::pagecache {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The stream closes when this returns, so the bytes are flushed before a test opens the same path.
// An existing file is replaced.
void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Lays out a blob file as four CRC bytes, the kind byte, then the body. The CRC covers the kind as
// well as the body, so a change to either is detected.
Bytes blob_file(std::uint8_t kind, const Bytes& body) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = ::crc32(crc, &kind, 1);
  // zlib's crc32 returns its initial value when given a null buffer, and an empty vector may have
  // null data. Without this check an empty body could lose the CRC already taken over the kind.
  if (!body.empty()) crc = ::crc32(crc, body.data(), static_cast<uInt>(body.size()));
  Bytes out(5 + body.size());
  // The CRC is stored low byte first: 0x11223344 becomes 44 33 22 11.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(crc >> (8 * i));
  out[4] = kind;
  std::copy(body.begin(), body.end(), out.begin() + 5);
  return out;
}

TEST(ReadBlob, SoundAndDamagedFiles) {
  const base::TempDir dir = test::make_temp_dir("dravo-read-");
  fs::create_directory(dir.path() / "blobs");
  Bytes big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  Bytes flipped = blob_file(9, {1, 2, 3});
  // Offset 6 is the second body byte, after four CRC bytes, the kind and the first body byte, so 2
  // becomes 0x42 under a CRC computed for 2.
  flipped[6] ^= 0x40;
  Bytes crc_flipped = blob_file(9, {1, 2, 3});
  crc_flipped[0] ^= 1;
  struct Case {
    const char* name;
    Lsn lsn;
    std::optional<Bytes> file;  // none: no file at all
    Error::Kind want_error;     // Corruption/Io; or Unsupported meaning "success"
    base::IoErrorKind io_kind = base::IoErrorKind::Other;
    std::uint8_t kind = 0;
    Bytes body = {};
  };
  // Each case has its own LSN and so its own file, which keeps the missing file of case 106 from
  // being supplied by another case. Files of three and four bytes end before the kind byte and
  // give an end-of-file error, not corruption.
  const Case cases[] = {
      {"empty body is sound", 100, blob_file(9, {}), Error::Kind::Unsupported, {}, 9, {}},
      {"small body",
       101,
       blob_file(11, {0, 1, 0x6b}),
       Error::Kind::Unsupported,
       {},
       11,
       {0, 1, 0x6b}},
      {"body larger than one read step",
       102,
       blob_file(7, big),
       Error::Kind::Unsupported,
       {},
       7,
       big},
      {"kind above 11 reads as corrupted",
       103,
       blob_file(12, {5}),
       Error::Kind::Unsupported,
       {},
       0,
       {5}},
      {"body bit flipped", 104, flipped, Error::Kind::Corruption},
      {"crc bit flipped", 105, crc_flipped, Error::Kind::Corruption},
      {"missing file", 106, std::nullopt, Error::Kind::Io, base::IoErrorKind::NotFound},
      {"shorter than crc", 107, Bytes{1, 2, 3}, Error::Kind::Io, base::IoErrorKind::UnexpectedEof},
      {"no kind byte", 108, Bytes{1, 2, 3, 4}, Error::Kind::Io, base::IoErrorKind::UnexpectedEof},
  };
  for (const auto& c : cases) {
    if (c.file) write_file(dir.path() / "blobs" / std::to_string(c.lsn), *c.file);
    auto got = read_blob(dir.path(), c.lsn);
    // Unsupported stands for success here, so these cases compare kind and body and skip the error
    // checks below.
    if (c.want_error == Error::Kind::Unsupported) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().debug();
      EXPECT_EQ(to_byte(got->kind), c.kind) << c.name;
      EXPECT_EQ(got->body, c.body) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), c.want_error) << c.name;
    if (c.want_error == Error::Kind::Io) {
      EXPECT_EQ(got.error().io_error()->kind(), c.io_kind) << c.name;
    }
    if (c.want_error == Error::Kind::Corruption) {
      // The error names the blob by its LSN with log offset 0, since read_blob is given only the
      // directory and the LSN.
      EXPECT_EQ(got.error().get_if<Error::Corruption>()->at, DiskPointer::blob(0, c.lsn)) << c.name;
    }
  }
}

TEST(PositionedReaders, FileAndSegmentBufferAgreeOnBounds) {
  const base::TempDir dir = test::make_temp_dir("dravo-read-");
  Bytes data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  write_file(dir.path() / "db", data);
  auto opened = io::os().open(dir.path() / "db", io::OpenOptions::read_only());
  ASSERT_TRUE(opened);
  FileReader file(std::shared_ptr<io::File>(std::move(*opened)));
  // The segment buffer holds the same bytes as if they were a segment at offset 1000.
  SegmentBufferReader seg(data, 1000);
  struct Case {
    LogOffset at;
    std::size_t n;
    bool exact_ok;
    std::size_t most;  // bytes an at-most read returns
  };
  // With 300 bytes of data, 10 bytes at 295 would end at 305: the exact read fails and the at-most
  // read returns 5. At 300, the very end, an at-most read returns zero bytes and no error.
  const Case cases[] = {{0, 10, true, 10},  {290, 10, true, 10}, {295, 10, false, 5},
                        {300, 4, false, 0}, {0, 300, true, 300}, {0, 301, false, 300}};
  for (const auto& c : cases) {
    Bytes a(c.n), b(c.n);
    auto fe = file.read_exact(c.at, a);
    auto se = seg.read_exact(1000 + c.at, b);
    EXPECT_EQ(bool(fe), c.exact_ok) << c.at << "+" << c.n;
    EXPECT_EQ(bool(se), c.exact_ok) << c.at << "+" << c.n;
    // The two readers word a short read differently, so each text is checked on its own.
    if (!fe) {
      EXPECT_EQ(fe.error().io_error()->display(), "failed to fill whole buffer");
    }
    if (!se) {
      EXPECT_EQ(se.error().io_error()->display(), "failed to fill buffer");
    }
    if (fe && se) {
      EXPECT_EQ(a, b);
    }
    auto fm = file.read_at_most(c.at, a);
    auto sm = seg.read_at_most(1000 + c.at, b);
    ASSERT_TRUE(fm && sm);
    EXPECT_EQ(*fm, c.most);
    EXPECT_EQ(*sm, c.most);
  }
  // Offset 1300, the exact end, was accepted with zero bytes in the table above; one further is an
  // error.
  Bytes one(1);
  EXPECT_FALSE(seg.read_at_most(999, one));   // before the first byte
  EXPECT_FALSE(seg.read_at_most(1301, one));  // past the end
}

// Builds messages the way the write side lays them out, into one segment held in memory.
class SegmentImage {
 public:
  // The segment starts zero-filled, and gaps left by skip stay zero. The number given here goes
  // into each header unless add is told another.
  SegmentImage(std::uint64_t segment_size, SegmentNumber number)
      : bytes_(segment_size), number_(number) {}

  // Appends a sealed message at the current end; returns its offset in the segment.
  LogOffset add(MessageKind kind, PageId pid, const Bytes& body,
                std::optional<SegmentNumber> seg = std::nullopt) {
    MessageHeader h;
    h.kind = kind;
    h.len = body.size();
    h.segment_number = seg.value_or(number_);
    h.pid = pid;
    // The size is asked for only once the fields are set, because it decides where the body
    // begins. Header and body must fit in what remains of the segment.
    const std::size_t hl = h.serialized_size();
    const LogOffset at = end_;
    h.serialize(std::span(bytes_).subspan(at, hl));
    std::copy(body.begin(), body.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at + hl));
    // Sealing comes last because the CRC covers the header and body bytes already in place.
    seal_message_crc(std::span(bytes_).subspan(at, hl + body.size()), hl);
    end_ += hl + body.size();
    return at;
  }
  void skip(std::size_t n) { end_ += n; }
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
  SegmentNumber number_;
  LogOffset end_ = SEG_HEADER_LEN;
};

// Counts the reads that reach the underlying bytes.
class CountingReader final : public PositionedReader {
 public:
  // Keeps only a reference, so the wrapped reader must outlive this one.
  explicit CountingReader(const PositionedReader& inner) : inner_(inner) {}
  tl::expected<void, Error> read_exact(LogOffset at, std::span<std::uint8_t> buf) const override {
    // Counted before forwarding, so a failed read counts too. The counter is mutable because the
    // read methods are const.
    ++reads;
    return inner_.read_exact(at, buf);
  }
  tl::expected<std::size_t, Error> read_at_most(LogOffset at,
                                                std::span<std::uint8_t> buf) const override {
    ++reads;
    return inner_.read_at_most(at, buf);
  }
  mutable int reads = 0;

 private:
  const PositionedReader& inner_;
};

// Encodes low byte first, the form in which a blob message's body holds the LSN of its file: 777
// (0x309) becomes 09 03 and six zeros.
Bytes le64(std::uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

TEST(ReadMessage, ClassifiesEveryKindOfMessage) {
  const base::TempDir dir = test::make_temp_dir("dravo-read-");
  fs::create_directory(dir.path() / "blobs");
  constexpr std::uint64_t kSeg = 4096;
  constexpr SegmentNumber kNum = 3;
  constexpr LogOffset kBase = kSeg * 2;  // the segment lies in the third slot of "db"
  SegmentImage img(kSeg, kNum);
  const Bytes node_body{0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes long_body(300, 0x5a);
  write_file(dir.path() / "blobs" / "777", blob_file(9, {1, 2, 3}));
  // File 778 is intact but has kind 11, unlike the kind 9 of file 777, so a BlobNode message
  // pointing at it must read as corrupted. No file 779 is written, which gives the dangling case.
  write_file(dir.path() / "blobs" / "778", blob_file(11, {1}));

  struct Case {
    const char* name;
    LogOffset at;
    std::string want;  // debug text of the read, or its prefix up to '('
    int reads;
  };
  std::vector<Case> cases;
  cases.push_back({"inline node", img.add(MessageKind::InlineNode, 7, node_body), "Inline", 1});
  // The 300-byte body does not fit in the first read, so a second one fetches it. Reads of blob
  // files bypass the counter, which is why blob cases still expect 1.
  cases.push_back(
      {"body past the first window", img.add(MessageKind::InlineLink, 7, long_body), "Inline", 2});
  cases.push_back({"canceled", img.add(MessageKind::Canceled, 9, {1, 2, 3, 4}), "Canceled(12)", 1});
  cases.push_back({"older use of the slot",
                   img.add(MessageKind::InlineNode, 7, node_body, kNum - 1), "Corrupted", 1});
  cases.push_back({"blob present", img.add(MessageKind::BlobNode, 7, le64(777)), "Blob", 1});
  cases.push_back(
      {"blob missing", img.add(MessageKind::BlobNode, 7, le64(779)), "DanglingBlob", 1});
  cases.push_back(
      {"blob of another kind", img.add(MessageKind::BlobNode, 7, le64(778)), "Corrupted", 1});
  cases.push_back(
      {"blob body not 8 bytes", img.add(MessageKind::BlobNode, 7, {1, 2}), "Corrupted", 1});
  cases.push_back({"batch manifest",
                   img.add(MessageKind::BatchManifest, BATCH_MANIFEST_PID, le64(5000)),
                   "BatchManifest(5000, ", 1});
  const LogOffset flipped = img.add(MessageKind::InlineNode, 7, node_body);
  // The flip follows sealing, so the stored CRC no longer matches.
  img.bytes()[flipped + 9] ^= 1;
  cases.push_back({"bit flipped in body", flipped, "Corrupted", 1});
  const LogOffset zeros = flipped + 40;
  img.skip(40 + 64);
  cases.push_back({"zero-filled region", zeros, "Corrupted", 1});
  cases.push_back(
      {"cap", img.add(MessageKind::Cap, kCapPid, Bytes(10, 0)), "Cap(SegmentNumber(3))", 1});
  // A header whose length runs past the segment end.
  MessageHeader huge;
  huge.kind = MessageKind::InlineNode;
  huge.len = kSeg;
  huge.segment_number = kNum;
  huge.pid = 7;
  // Far enough along to leave the messages above untouched. A length of 4096 from offset 3000
  // cannot fit in a 4096-byte segment, and the single expected read shows that the body is never
  // fetched.
  const LogOffset huge_at = 3000;
  huge.serialize(std::span(img.bytes()).subspan(huge_at, huge.serialized_size()));
  cases.push_back({"impossibly long", huge_at, "Corrupted", 1});

  SegmentBufferReader seg(img.bytes(), kBase);
  for (const auto& c : cases) {
    CountingReader counting(seg);
    auto got = read_message(counting, kBase + c.at, kNum, kSeg, dir.path());
    // Even the damaged cases must succeed here, as the damage is told by the kind of result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().debug();
    const std::string text = log_message_read_debug(*got);
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << c.name << ": " << text;
    // A bare prefix would also match a longer name, so the opening bracket must follow directly.
    if (c.want == "Inline" || c.want == "Blob") {
      EXPECT_EQ(text[c.want.size()], '(') << c.name;
    }
    EXPECT_EQ(counting.reads, c.reads) << c.name;
  }
  // The long body reads back whole.
  auto long_read = read_message(seg, kBase + cases[1].at, kNum, kSeg, dir.path());
  // This and the blob check below pick cases by position, 1 for the long body and 4 for blob 777,
  // so new cases belong after those.
  ASSERT_TRUE(long_read);
  EXPECT_EQ(std::get<ReadInline>(*long_read).body, long_body);
  EXPECT_EQ(
      std::get<ReadBlob>(*read_message(seg, kBase + cases[4].at, kNum, kSeg, dir.path())).body,
      (Bytes{1, 2, 3}));
}

// Unlike the impossibly long message, this one fits its 1024-byte segment by its header, so the
// missing body bytes are a read error and not a Corrupted result.
TEST(ReadMessage, BodyPastTheEndOfTheDataIsAnError) {
  const base::TempDir dir = test::make_temp_dir("dravo-read-");
  constexpr std::uint64_t kSeg = 1024;
  SegmentImage img(kSeg, 0);
  const LogOffset at = img.add(MessageKind::InlineLink, 2, Bytes(500, 1));
  // Only the first 100 bytes of the message are held: its body needs bytes past the end.
  SegmentBufferReader cut(std::span(img.bytes()).first(at + 100), 0);
  auto got = read_message(cut, at, 0, kSeg, dir.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().io_error()->kind(), base::IoErrorKind::UnexpectedEof);
}
}  // namespace
}  // namespace dravo::pagecache
