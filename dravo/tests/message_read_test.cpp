#include <gtest/gtest.h>
#include <unistd.h>
#include <fcntl.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "pagecache/blob_read.hpp"
#include "pagecache/parallel_io_unix.hpp"

namespace dravo::pagecache {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "dravo-read-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes blob_file(std::uint8_t kind, const Bytes& body) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = ::crc32(crc, &kind, 1);
  if (!body.empty()) crc = ::crc32(crc, body.data(), static_cast<uInt>(body.size()));
  Bytes out{static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
            static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24), kind};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(ReadBlob, SoundAndDamagedFiles) {
  TempDir dir;
  Bytes big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  Bytes flipped = blob_file(9, {1, 2, 3});
  flipped[6] ^= 0x40;
  Bytes crc_flipped = blob_file(9, {1, 2, 3});
  crc_flipped[0] ^= 1;
  struct Case {
    const char* name;
    Lsn lsn;
    std::optional<Bytes> file;  // none: no file at all
    Error::Kind want_error;     // Corruption/Io; or Unsupported meaning "success"
    IoErrorKind io_kind = IoErrorKind::Other;
    std::uint8_t kind = 0;
    Bytes body = {};
  };
  const Case cases[] = {
      {"empty body is sound", 100, blob_file(9, {}), Error::Kind::Unsupported, {}, 9, {}},
      {"small body", 101, blob_file(11, {0, 1, 0x6b}), Error::Kind::Unsupported, {}, 11, {0, 1, 0x6b}},
      {"body larger than one read step", 102, blob_file(7, big), Error::Kind::Unsupported, {}, 7, big},
      {"kind above 11 reads as corrupted", 103, blob_file(12, {5}), Error::Kind::Unsupported, {}, 0, {5}},
      {"body bit flipped", 104, flipped, Error::Kind::Corruption},
      {"crc bit flipped", 105, crc_flipped, Error::Kind::Corruption},
      {"missing file", 106, std::nullopt, Error::Kind::Io, IoErrorKind::NotFound},
      {"shorter than crc", 107, Bytes{1, 2, 3}, Error::Kind::Io, IoErrorKind::UnexpectedEof},
      {"no kind byte", 108, Bytes{1, 2, 3, 4}, Error::Kind::Io, IoErrorKind::UnexpectedEof},
  };
  for (const auto& c : cases) {
    if (c.file) write_file(dir.path() / std::to_string(c.lsn), *c.file);
    auto got = read_blob(dir.path(), c.lsn);
    if (c.want_error == Error::Kind::Unsupported) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().debug();
      EXPECT_EQ(got->kind, c.kind) << c.name;
      EXPECT_EQ(got->body, c.body) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), c.want_error) << c.name;
    if (c.want_error == Error::Kind::Io) {
      EXPECT_EQ(got.error().io_error()->kind(), c.io_kind) << c.name;
    }
    if (c.want_error == Error::Kind::Corruption) {
      EXPECT_EQ(got.error().get_if<Error::Corruption>()->at, DiskPointer::blob(0, c.lsn)) << c.name;
    }
  }
}

TEST(PositionedReaders, FileAndSegmentBufferAgreeOnBounds) {
  TempDir dir;
  Bytes data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  write_file(dir.path() / "db", data);
  int fd = ::open((dir.path() / "db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileReader file(fd);
  // The segment buffer holds the same bytes as if they were a segment at offset 1000.
  SegmentBufferReader seg(data, 1000);
  struct Case {
    LogOffset at;
    std::size_t n;
    bool exact_ok;
    std::size_t most;  // bytes an at-most read returns
  };
  const Case cases[] = {{0, 10, true, 10}, {290, 10, true, 10}, {295, 10, false, 5}, {300, 4, false, 0},
                        {0, 300, true, 300}, {0, 301, false, 300}};
  for (const auto& c : cases) {
    Bytes a(c.n), b(c.n);
    auto fe = file.read_exact(c.at, a);
    auto se = seg.read_exact(1000 + c.at, b);
    EXPECT_EQ(bool(fe), c.exact_ok) << c.at << "+" << c.n;
    EXPECT_EQ(bool(se), c.exact_ok) << c.at << "+" << c.n;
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
  Bytes one(1);
  EXPECT_FALSE(seg.read_at_most(999, one));  // before the first byte
  EXPECT_FALSE(seg.read_at_most(1301, one));  // past the end
  ::close(fd);
}

}  // namespace
}  // namespace dravo::pagecache
