/*
 * Reads a whole chunk file into memory. The overload that fills a caller's vector does the work,
 * and the other wraps it; after a failure the vector is empty.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "chunk_files.hpp"

namespace vesko::core {

namespace fs = std::filesystem;
using base::UniqueFd;

CoreResult<std::vector<std::uint8_t>> read_chunk_file(const fs::path& path) {
  std::vector<std::uint8_t> out;
  if (auto r = read_chunk_file(path, out); !r) return core_fail(std::move(r.error()));
  return out;
}

CoreResult<void> read_chunk_file(const fs::path& path, std::vector<std::uint8_t>& out) {
  out.clear();
  struct stat st {};
  // A failed stat is reported as a chunk not found, under the file's name; failures from the open
  // onwards keep their OS error.
  if (::stat(path.c_str(), &st) != 0) {
    return core_fail(CoreError::chunk_not_found(base::lossy_utf8(path.filename().native())));
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core_fail(base::last_os_error());
  // Straight into the result, sized by the file's length; a file that grows meanwhile is read
  // to its end all the same.
  std::size_t expect = 0;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) expect = std::size_t(st.st_size);
  // The spare byte leaves room for the read that finds the end: a 100-byte file gets 101 bytes,
  // the first read can take 100, and the next returns 0 without the buffer growing.
  out.resize(expect + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() + 65536);
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      out.clear();
      return core_fail(base::IoError::from_errno(e));
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  // Cuts off the spare room, and also what a file that shrank meanwhile did not fill.
  out.resize(got);
  return {};
}

}  // namespace vesko::core
