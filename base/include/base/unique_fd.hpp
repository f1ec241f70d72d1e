// The owner of one file descriptor: it closes the descriptor when it goes out of scope.
#pragma once

#include "base/io_error.hpp"

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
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
  // Closes the descriptor held (its close error unseen) and takes `fd`.
  void reset(int fd = -1);
  // Closes now and reports the close error, which may be a deferred write error. EINTR counts
  // as closed: the descriptor is gone either way on Linux.
  IoStatus close();

 private:
  int fd_ = -1;
};

}  // namespace base
