// Small file helpers with the OS's own error numbers (never std::filesystem's wrapped texts).
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "vesko-core/io_error.hpp"

namespace vesko::core {

using IoStatus = tl::expected<void, IoError>;

// Whether `path` is `folder` or lies below it, judged on the texts of two canonical paths
// (no "." or "..", no trailing "/"); "/" holds everything, the empty folder nothing.
bool path_within(std::string_view path, std::string_view folder);

// mkdir -p with mode 0777 (less the umask). An existing folder, or a link to one, is no error;
// anything else in the way fails with mkdir's own error ("File exists"). The empty path is no-op.
IoStatus create_dir_all(const std::filesystem::path& path);

// The whole file. A folder fails with "Is a directory".
tl::expected<std::string, IoError> read_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that a crash leaves either the old file or the whole new one:
// the bytes go to a fresh temporary file in the same folder (created with `mode` less the umask),
// which is synced, renamed over `path`, and the folder synced. The temporary is removed when a
// step fails. The folder must exist.
IoStatus write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                           mode_t mode = 0666);
inline IoStatus write_file_atomic(const std::filesystem::path& path,
                                  std::span<const std::uint8_t> bytes, mode_t mode = 0666) {
  return write_file_atomic(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

// Closes a descriptor when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  // Closes now and reports the close error, which may be a deferred write error.
  IoStatus close();

 private:
  int fd_ = -1;
};

// Writes all of bytes, retrying short writes and EINTR.
IoStatus write_all(int fd, std::span<const char> bytes);

}  // namespace vesko::core
