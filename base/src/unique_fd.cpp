/*
 * Closes a held descriptor once: close() releases it first, so the destructor then finds -1.
 */
#include "base/unique_fd.hpp"

#include <unistd.h>

namespace base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

IoStatus UniqueFd::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return tl::unexpected(last_os_error());
  return {};
}

}  // namespace base
