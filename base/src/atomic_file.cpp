#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include "base/full_io.hpp"
#include "base/unique_fd.hpp"

namespace base {

namespace fs = std::filesystem;

namespace {

// Random, so that two writers of one file never share a temporary.
IoResult<std::uint64_t> random_word() {
  std::uint64_t word = 0;
  for (;;) {
    const ssize_t n = ::getrandom(&word, sizeof word, 0);
    if (n == static_cast<ssize_t>(sizeof word)) return word;
    if (n < 0 && errno != EINTR) return tl::unexpected(last_os_error());
  }
}

}  // namespace

IoStatus sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return tl::unexpected(last_os_error());
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return tl::unexpected(last_os_error());
  }
  return {};
}

namespace {

// Writes `bytes` to a synced temporary beside `path`, then `place` (rename or link) puts it under
// `path`. The temporary never outlives the call unless `place` made it the file.
template <class Place>
IoStatus write_through_temp(const fs::path& path, std::string_view bytes, mode_t mode,
                            bool place_moves_temp, const Place& place) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  auto word = random_word();
  if (!word) return tl::unexpected(word.error());
  const fs::path tmp = dir / fmt::format(".{}.tmp-{:016x}", path.filename().native(), *word);

  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return tl::unexpected(last_os_error());
  // From here on every failure removes the temporary.
  auto abandon = [&](IoError e) -> IoStatus {
    fd.reset();
    ::unlink(tmp.c_str());
    return tl::unexpected(std::move(e));
  };
  if (auto s = write_all(fd.get(), bytes); !s) return abandon(s.error());
  if (::fsync(fd.get()) != 0) return abandon(last_os_error());
  if (auto s = fd.close(); !s) return abandon(s.error());
  if (place(tmp.c_str(), path.c_str()) != 0) return abandon(last_os_error());
  if (!place_moves_temp) ::unlink(tmp.c_str());
  return sync_dir(dir);
}

}  // namespace

IoStatus write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  return write_through_temp(path, bytes, mode, true,
                            [](const char* from, const char* to) { return ::rename(from, to); });
}

IoStatus write_file_new(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return write_through_temp(path, text, mode, false,
                            [](const char* from, const char* to) { return ::link(from, to); });
}

}  // namespace base
