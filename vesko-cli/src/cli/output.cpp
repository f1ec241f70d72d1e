#include "cli/output.hpp"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/full_io.hpp"

namespace vesko::cli {
namespace {

std::mutex out_mutex;  // guards writes to standard output: each line goes out whole
std::mutex err_mutex;  // the same for standard error
std::atomic<int> lost{0};

// Returns 0 or the errno of the failed write (EIO for a write that took nothing).
int write_text(int fd, std::string_view text) {
  auto w = base::write_all(fd, text);
  return w ? 0 : w.error().os_code().value_or(EIO);
}

}  // namespace

void print_out(std::string_view text) {
  int err;
  {
    std::lock_guard lock(out_mutex);
    err = write_text(STDOUT_FILENO, text);
  }
  if (err != 0) {
    int expected = 0;
    lost.compare_exchange_strong(expected, err, std::memory_order_relaxed);
  }
}

void print_err(std::string_view text) {
  std::lock_guard lock(err_mutex);
  (void)write_text(STDERR_FILENO, text);
}

void print_log_line(std::string_view line) {
  std::lock_guard lock(out_mutex);
  (void)write_text(STDOUT_FILENO, line);
}

int stdout_lost() { return lost.load(std::memory_order_relaxed); }

}  // namespace vesko::cli
