#include "pagecache/parallel_io_unix.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dravo::pagecache {

tl::expected<std::size_t, IoError> pread_all(int fd, std::span<std::uint8_t> buf, LogOffset at) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

tl::expected<void, IoError> read_exact_at(int fd, std::span<std::uint8_t> buf, LogOffset at) {
  auto got = pread_all(fd, buf, at);
  if (!got) return tl::unexpected(got.error());
  if (*got != buf.size()) {
    return tl::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  return {};
}

tl::expected<void, Error> FileReader::read_exact(LogOffset at, std::span<std::uint8_t> buf) const {
  auto r = read_exact_at(fd_, buf, at);
  if (!r) return tl::unexpected(Error::io(r.error()));
  return {};
}

tl::expected<std::size_t, Error> FileReader::read_at_most(LogOffset at,
                                                          std::span<std::uint8_t> buf) const {
  auto r = pread_all(fd_, buf, at);
  if (!r) return tl::unexpected(Error::io(r.error()));
  return *r;
}

namespace {
Error buffer_eof() {
  return Error::io(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill buffer"));
}
}  // namespace

tl::expected<void, Error> SegmentBufferReader::read_exact(LogOffset at,
                                                          std::span<std::uint8_t> buf) const {
  if (at < base_ || at - base_ > bytes_.size() || bytes_.size() - (at - base_) < buf.size()) {
    return tl::unexpected(buffer_eof());
  }
  if (!buf.empty()) std::memcpy(buf.data(), bytes_.data() + (at - base_), buf.size());
  return {};
}

tl::expected<std::size_t, Error> SegmentBufferReader::read_at_most(LogOffset at,
                                                                   std::span<std::uint8_t> buf) const {
  if (at < base_ || at - base_ > bytes_.size()) return tl::unexpected(buffer_eof());
  const std::size_t n = std::min(buf.size(), bytes_.size() - static_cast<std::size_t>(at - base_));
  if (n != 0) std::memcpy(buf.data(), bytes_.data() + (at - base_), n);
  return n;
}

}  // namespace dravo::pagecache
