#include "cli/restore_path.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "base/full_io.hpp"
#include "base/unique_fd.hpp"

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

constexpr std::string_view TEMP_SUFFIX = ".vesko.tmp";

// 16 hex digits drawn once per process: a temporary name carries them, so that it can never be
// the name of a file that this restore did not create.
const std::string& run_marker() {
  static const std::string marker = [] {
    std::uint64_t random = 0;
    randombytes_buf(&random, sizeof random);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
    return std::string(hex);
  }();
  return marker;
}

// ".<name>.<run marker>-<n>.vesko.tmp"; the leading dot keeps a half-written file out of sight
// of casual listings.
std::string temp_name(std::string_view name) {
  static std::atomic<std::uint64_t> next{0};
  std::string temp = ".";
  temp += name.substr(0, 200);
  temp += '.';
  temp += run_marker();
  temp += '-';
  temp += std::to_string(next.fetch_add(1, std::memory_order_relaxed));
  temp += TEMP_SUFFIX;
  return temp;
}

// Unnamed files are named through /proc (the direct form is for privileged processes only).
bool can_name_unnamed_files() {
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  return proc;
}

// Gives the unnamed file `fd` the name `name` in `folder`; EEXIST when the name is taken.
int link_unnamed(int fd, int folder, const std::string& name) {
  char proc_path[64];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc_path, folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// A write that takes nothing is EIO here: every failure of this file is an errno.
int write_all(int fd, std::span<const std::uint8_t> content) {
  auto w = base::write_all(fd, content);
  return w ? 0 : w.error().os_code().value_or(EIO);
}

}  // namespace

InsideWriter::InsideWriter(bool unnamed_temp) : unnamed_temp_(unnamed_temp) {}

InsideWriter::InsideWriter(InsideWriter&& o) noexcept
    : folder_(std::move(o.folder_)),
      fd_(std::move(o.fd_)),
      temp_(std::move(o.temp_)),
      name_(std::move(o.name_)),
      unnamed_temp_(o.unnamed_temp_) {
  o.temp_.clear();
}

InsideWriter& InsideWriter::operator=(InsideWriter&& o) noexcept {
  if (this != &o) {
    discard();
    folder_ = std::move(o.folder_);
    fd_ = std::move(o.fd_);
    temp_ = std::move(o.temp_);
    name_ = std::move(o.name_);
    unnamed_temp_ = o.unnamed_temp_;
    o.temp_.clear();
  }
  return *this;
}

InsideWriter::~InsideWriter() { discard(); }

void InsideWriter::discard() noexcept {
  fd_.reset();  // an unnamed file vanishes with its last descriptor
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
  if (unnamed_temp_ && can_name_unnamed_files()) {
    fd_.reset(::openat(folder_.get(), ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666));
    if (fd_) return 0;
    // EISDIR from kernels that predate unnamed files, EOPNOTSUPP from file systems without them.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  }
  std::string temp = temp_name(name_);
  fd_.reset(::openat(folder_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd_) return errno;
  temp_ = std::move(temp);
  return 0;
}

int InsideWriter::write(std::span<const std::uint8_t> bytes) { return write_all(fd_.get(), bytes); }

int InsideWriter::commit() {
  int err = 0;
  if (temp_.empty()) {
    // Unnamed: it takes the final name when that is free, else a temporary one to rename from.
    err = link_unnamed(fd_.get(), folder_.get(), name_);
    if (err == EEXIST) {
      std::string temp = temp_name(name_);
      err = link_unnamed(fd_.get(), folder_.get(), temp);
      if (err == 0) temp_ = std::move(temp);
    }
  }
  auto closed = fd_.close();
  if (err == 0 && !closed) err = closed.error().os_code().value_or(EIO);
  // rename replaces whatever stands under the name, a symbolic link included, and never
  // follows it.
  if (err == 0 && !temp_.empty() &&
      ::renameat(folder_.get(), temp_.c_str(), folder_.get(), name_.c_str()) != 0)
    err = errno;
  if (err == 0) temp_.clear();
  discard();
  return err;
}

}  // namespace vesko::cli
