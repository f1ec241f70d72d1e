/*
 * Hands out input one line at a time from a buffer that outlives each call. read_line moves bytes
 * from that buffer into a growing secret one, wiping them behind it, and calls read only when the
 * buffer has run dry. The lock is held for the whole call, so concurrent callers never share out
 * one line between them.
 */
#include "cli/stdin_reader.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vesko::cli {
namespace {

constexpr std::size_t kBufferSize = 8192;

// Grows by copying into a fresh secret buffer, so no stale copy of the line is left behind.
class SecretAccumulator {
 public:
  void append(const std::uint8_t* p, std::size_t n) {
    if (size_ + n > buf_.size()) {
      // The size at least doubles: a 64-byte buffer holding 60 bytes grows to 128 when 10 more
      // arrive.
      core::SecretBytes bigger(std::max<std::size_t>(64, std::max(buf_.size() * 2, size_ + n)));
      if (size_) std::memcpy(bigger.data(), buf_.data(), size_);
      buf_ = std::move(bigger);
    }
    std::memcpy(buf_.data() + size_, p, n);
    size_ += n;
  }
  core::SecretBytes take() {
    core::SecretBytes out(std::span<const std::uint8_t>(buf_.data(), size_));
    buf_.wipe();
    size_ = 0;
    return out;
  }

 private:
  core::SecretBytes buf_;
  std::size_t size_ = 0;
};

}  // namespace

StdinReader& StdinReader::shared() {
  static StdinReader reader(STDIN_FILENO);
  return reader;
}

StdinReader::StdinReader(int fd) : fd_(fd), buf_(kBufferSize) {}

tl::expected<core::SecretBytes, base::IoError> StdinReader::read_line() {
  std::lock_guard lock(mutex_);
  SecretAccumulator line;
  while (true) {
    if (pos_ < len_) {
      std::uint8_t* start = buf_.data() + pos_;
      std::size_t avail = len_ - pos_;
      auto* nl = static_cast<std::uint8_t*>(std::memchr(start, '\n', avail));
      // With "yes\npw\n" read at once, the first call takes 4 bytes and the next gets "pw\n"
      // without a read.
      std::size_t take = nl ? static_cast<std::size_t>(nl - start) + 1 : avail;
      line.append(start, take);
      core::secure_zero({start, take});
      pos_ += take;
      if (nl) return line.take();
      continue;
    }
    // Tested only once the buffer is empty, so a last line without a line feed is still returned;
    // later calls give an empty result without reading again.
    if (eof_) return line.take();
    pos_ = len_ = 0;
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(base::last_os_error());
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    len_ = static_cast<std::size_t>(n);
  }
}

}  // namespace vesko::cli
