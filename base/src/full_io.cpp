/*
 * Repeats read(2) and write(2) until the buffer is used up, the input ends or a call fails, and
 * builds the whole-file read on top of that. Descriptors passed in stay open and belong to the
 * caller.
 */
#include "base/full_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.hpp"

namespace base {

IoStatus write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_os_error());
    }
    if (n == 0) {
      return tl::unexpected(
          IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<std::size_t> read_full(int fd, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_os_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

IoResult<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tl::unexpected(last_os_error());
  std::string out;
  struct stat st {};
  // The size only saves reallocations. The loop below reads to the end whatever it says, so a
  // /proc file that reports 0 still comes back whole.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::uint8_t buf[65536];
  for (;;) {
    auto n = read_full(fd.get(), buf);
    if (!n) return tl::unexpected(n.error());
    out.append(reinterpret_cast<const char*>(buf), *n);
    // A file of exactly 65536 bytes takes a second round, which reads 0 and ends the loop.
    if (*n < sizeof buf) break;
  }
  return out;
}

}  // namespace base
