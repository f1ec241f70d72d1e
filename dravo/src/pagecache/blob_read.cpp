#include "pagecache/blob_read.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>

#include "logging/log.hpp"

namespace dravo::pagecache {

namespace {

constexpr const char* kTarget = "dravo::pagecache::blob_io";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until `buf` is full or the file ends; returns the count.
tl::expected<std::size_t, IoError> read_some(int fd, std::uint8_t* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, buf + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::from_errno(errno));
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

tl::expected<void, IoError> read_exact(int fd, std::uint8_t* buf, std::size_t n) {
  auto got = read_some(fd, buf, n);
  if (!got) return tl::unexpected(got.error());
  if (*got != n) return tl::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  return {};
}

}  // namespace

tl::expected<BlobContents, Error> read_blob(const std::filesystem::path& blobs_dir, Lsn lsn) {
  const std::filesystem::path path = blobs_dir / std::to_string(lsn);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    IoError e = IoError::from_errno(errno);
    LOG_DEBUG(kTarget, "failed to open file for blob read at {}: {}", path.string(), e.debug());
    return tl::unexpected(Error::io(std::move(e)));
  }
  std::array<std::uint8_t, 5> head{};
  if (auto r = read_exact(fd.get(), head.data(), 4); !r) {
    LOG_DEBUG(kTarget, "failed to read the initial CRC bytes in the blob at {}: {}", path.string(), r.error().debug());
    return tl::unexpected(Error::io(r.error()));
  }
  if (auto r = read_exact(fd.get(), head.data() + 4, 1); !r) {
    LOG_DEBUG(kTarget, "failed to read the initial CRC bytes in the blob at {}: {}", path.string(), r.error().debug());
    return tl::unexpected(Error::io(r.error()));
  }
  BlobContents out{head[4], {}};
  // Read the rest in growing steps: the file's size is not trusted, only its end.
  std::size_t len = 0;
  for (;;) {
    out.body.resize(len + 65536);
    auto got = read_some(fd.get(), out.body.data() + len, 65536);
    if (!got) {
      LOG_DEBUG(kTarget, "failed to read data after the CRC bytes in blob at {}: {}", path.string(), got.error().debug());
      return tl::unexpected(Error::io(got.error()));
    }
    len += *got;
    if (*got < 65536) break;
  }
  out.body.resize(len);
  const std::uint32_t stored = static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
                               static_cast<std::uint32_t>(head[2]) << 16 | static_cast<std::uint32_t>(head[3]) << 24;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = ::crc32(crc, &out.kind, 1);
  // zlib takes 32-bit lengths; feed large bodies in pieces.
  for (std::size_t off = 0; off < out.body.size();) {
    const std::size_t step = std::min<std::size_t>(out.body.size() - off, 1u << 30);
    crc = ::crc32(crc, out.body.data() + off, static_cast<uInt>(step));
    off += step;
  }
  if (static_cast<std::uint32_t>(crc) != stored) {
    LOG_WARN(kTarget, "blob {} failed crc check!", lsn);
    return tl::unexpected(Error::corruption(DiskPointer::blob(0, lsn)));
  }
  if (out.kind > 11) {
    LOG_DEBUG("dravo::pagecache", "encountered unexpected message kind byte {}", out.kind);
    out.kind = 0;
  }
  return out;
}

}  // namespace dravo::pagecache
