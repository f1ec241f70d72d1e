#include "vesko-core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "vesko-core/secret.hpp"
#include <sodium.h>

namespace vesko::core {

namespace fs = std::filesystem;

namespace {

tl::unexpected<IoError> os_fail(int code) { return tl::unexpected(IoError::from_errno(code)); }
tl::unexpected<IoError> os_fail() { return os_fail(errno); }

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoStatus UniqueFd::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return os_fail();
  return {};
}

IoStatus write_all(int fd, std::span<const char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail();
    }
    if (n == 0) return tl::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

bool path_within(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  if (folder == "/") return path.starts_with('/');
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

IoStatus create_dir_all(const fs::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_dir(path)) return {};
    return os_fail(err);
  }
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return os_fail(err);
  if (auto s = create_dir_all(parent); !s) return s;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  err = errno;
  if (is_dir(path)) return {};
  return os_fail(err);
}

tl::expected<std::string, IoError> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_fail();
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

IoStatus write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::uint8_t rnd[8];
  sodium_ready();
  randombytes_buf(rnd, sizeof rnd);
  char suffix[17];
  for (int i = 0; i < 8; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", rnd[i]);
  std::string name = ".";
  name += path.filename().native();
  name += ".tmp-";
  name.append(suffix, 16);
  const fs::path tmp = dir / name;

  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return os_fail();
  // From here on every failure removes the temporary.
  auto abandon = [&](IoError e) -> IoStatus {
    fd.reset();
    ::unlink(tmp.c_str());
    return tl::unexpected(std::move(e));
  };
  if (auto s = write_all(fd.get(), std::span<const char>(bytes.data(), bytes.size())); !s) return abandon(s.error());
  if (::fsync(fd.get()) != 0) return abandon(IoError::from_errno(errno));
  if (auto s = fd.close(); !s) return abandon(s.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(IoError::from_errno(errno));

  // Make the rename itself durable. File systems that cannot sync a folder say so with EINVAL.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return os_fail();
  if (::fsync(dfd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return os_fail();
  return {};
}

}  // namespace vesko::core
