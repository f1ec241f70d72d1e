#include "cli/restore_path.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/full_io.hpp"

namespace vesko::cli {

std::optional<std::string> unsafe_path_reason(std::string_view path) {
  if (path.empty()) return "refused: empty path";
  if (path.find('\0') != std::string_view::npos) return "refused: path contains a NUL byte";
  if (path.front() == '/') return "refused: absolute path";
  std::string_view rest = path;
  for (;;) {
    const std::size_t cut = rest.find('/');
    const std::string_view component = rest.substr(0, cut);
    if (component.empty()) return "refused: empty path component";
    if (component == "..") return "refused: path component \"..\"";
    if (component == ".") return "refused: path component \".\"";
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return std::nullopt;
}

int open_target(const std::string& target, DirFd& out) {
  const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  out = DirFd(fd);
  return 0;
}

namespace {

// Opens (creating when missing) the folder `name` inside `parent`, refusing a symbolic link.
int enter_folder(int parent, const std::string& name, DirFd& out) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      out = DirFd(fd);
      return 0;
    }
    if (errno != ENOENT || attempt == 1) return errno;
    // Another worker may create it at the same moment: EEXIST is fine, then open again.
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  }
  return ENOENT;
}

// A write that takes nothing is EIO here: every failure of this file is an errno.
int write_all(int fd, std::span<const std::uint8_t> content) {
  auto w = base::write_all(fd, content);
  return w ? 0 : w.error().os_code().value_or(EIO);
}

}  // namespace

InsideWriter::InsideWriter(InsideWriter&& o) noexcept
    : folder_(std::move(o.folder_)), fd_(o.fd_), temp_(std::move(o.temp_)), name_(std::move(o.name_)) {
  o.fd_ = -1;
  o.temp_.clear();
}

InsideWriter& InsideWriter::operator=(InsideWriter&& o) noexcept {
  if (this != &o) {
    discard();
    folder_ = std::move(o.folder_);
    fd_ = o.fd_;
    temp_ = std::move(o.temp_);
    name_ = std::move(o.name_);
    o.fd_ = -1;
    o.temp_.clear();
  }
  return *this;
}

InsideWriter::~InsideWriter() { discard(); }

void InsideWriter::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty() && folder_) ::unlinkat(folder_.get(), temp_.c_str(), 0);
  temp_.clear();
}

int InsideWriter::open(const DirFd& target, std::string_view path) {
  discard();
  DirFd current;
  int dir = target.get();
  std::string_view rest = path;
  for (std::size_t cut; (cut = rest.find('/')) != std::string_view::npos;) {
    DirFd next;
    if (const int err = enter_folder(dir, std::string(rest.substr(0, cut)), next)) return err;
    current = std::move(next);
    dir = current.get();
    rest.remove_prefix(cut + 1);
  }
  if (!current) {
    // The file lies directly in the target: hold a descriptor of our own on it.
    const int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errno;
    current = DirFd(fd);
  }
  folder_ = std::move(current);
  name_ = std::string(rest);
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%08x.tmp", randombytes_random());
  // A leading dot keeps the half-written file out of sight of casual listings.
  std::string temp = "." + name_.substr(0, 200) + suffix;
  fd_ = ::openat(folder_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd_ < 0) return errno;
  temp_ = std::move(temp);
  return 0;
}

int InsideWriter::write(std::span<const std::uint8_t> bytes) { return write_all(fd_, bytes); }

int InsideWriter::commit() {
  int err = ::close(fd_) != 0 ? errno : 0;
  fd_ = -1;
  // rename replaces whatever stands under the name, a symbolic link included, and never
  // follows it.
  if (err == 0 && ::renameat(folder_.get(), temp_.c_str(), folder_.get(), name_.c_str()) != 0) err = errno;
  if (err == 0) temp_.clear();
  discard();
  return err;
}

int write_inside(const DirFd& target, std::string_view path, std::span<const std::uint8_t> content) {
  InsideWriter w;
  if (const int err = w.open(target, path)) return err;
  if (const int err = w.write(content)) return err;
  return w.commit();
}

}  // namespace vesko::cli
