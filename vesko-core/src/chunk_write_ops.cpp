#include "chunk_write_ops.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace vesko::core {

ssize_t ChunkWriteOps::write(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }

int ChunkWriteOps::fsync(int fd) { return ::fsync(fd); }

int ChunkWriteOps::syncfs(int fd) { return ::syncfs(fd); }

void ChunkWriteOps::start_writeback(int fd) {
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int ChunkWriteOps::rename_noreplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without the flag: two writers of one name write the same bytes, so replacing
  // a complete file with another complete copy is harmless.
  return ::rename(from, to);
}

ChunkWriteOps& ChunkWriteOps::system() {
  static ChunkWriteOps ops;
  return ops;
}

}  // namespace vesko::core
