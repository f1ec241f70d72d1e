/*
 * Reads log bytes by LogOffset, from a file or from one segment in memory. The file reader passes
 * offsets on and wraps failures as Error::io; the memory reader first subtracts base_ and reports
 * reads outside its bytes as UnexpectedEof.
 */
#include "pagecache/parallel_io_unix.hpp"

#include <algorithm>
#include <cstring>

namespace dravo::pagecache {

tl::expected<void, Error> FileReader::read_exact(LogOffset at, std::span<std::uint8_t> buf) const {
  auto r = io::read_exact_at(*file_, buf, at);
  if (!r) return tl::unexpected(Error::io(r.error()));
  return {};
}

tl::expected<std::size_t, Error> FileReader::read_at_most(LogOffset at,
                                                          std::span<std::uint8_t> buf) const {
  auto r = io::pread_all(*file_, buf, at);
  if (!r) return tl::unexpected(Error::io(r.error()));
  return *r;
}

namespace {
Error buffer_eof() {
  return Error::io(
      base::IoError::custom(base::IoErrorKind::UnexpectedEof, "failed to fill buffer"));
}
}  // namespace

tl::expected<void, Error> SegmentBufferReader::read_exact(LogOffset at,
                                                          std::span<std::uint8_t> buf) const {
  // Each test guards the next subtraction from wrapping. With base_ 1024 and 512 bytes, offset
  // 1500 leaves 36, so a 40-byte read fails.
  if (at < base_ || at - base_ > bytes_.size() || bytes_.size() - (at - base_) < buf.size()) {
    return tl::unexpected(buffer_eof());
  }
  if (!buf.empty()) std::memcpy(buf.data(), bytes_.data() + (at - base_), buf.size());
  return {};
}

tl::expected<std::size_t, Error> SegmentBufferReader::read_at_most(
    LogOffset at, std::span<std::uint8_t> buf) const {
  // An offset exactly at the end is accepted and yields 0 bytes.
  if (at < base_ || at - base_ > bytes_.size()) return tl::unexpected(buffer_eof());
  const std::size_t n = std::min(buf.size(), bytes_.size() - static_cast<std::size_t>(at - base_));
  if (n != 0) std::memcpy(buf.data(), bytes_.data() + (at - base_), n);
  return n;
}

}  // namespace dravo::pagecache
