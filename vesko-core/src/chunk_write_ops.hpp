// The system calls behind a chunk file write, behind one small seam so that tests can make any
// of them fail part-way. The system's own are stateless and serve every thread.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vesko::core {

class ChunkWriteOps {
 public:
  virtual ~ChunkWriteOps() = default;
  virtual ssize_t write(int fd, const void* buf, std::size_t n);
  virtual int fsync(int fd);
  // Writes out everything of the file system that holds `fd`.
  virtual int syncfs(int fd);
  // Asks the kernel to start writing the file's data out, without waiting.
  virtual void start_writeback(int fd);
  // Moves `from` to `to` unless `to` exists (then fails with EEXIST).
  virtual int rename_noreplace(const char* from, const char* to);

  // The system calls themselves.
  static ChunkWriteOps& system();
};

}  // namespace vesko::core
