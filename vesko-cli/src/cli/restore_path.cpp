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

base::IoResult<DirFd> open_target(const std::string& target) {
  DirFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return tl::unexpected(base::last_os_error());
  return fd;
}

namespace {

// Opens (creating when missing) the folder `name` inside `parent`, refusing a symbolic link.
base::IoResult<DirFd> enter_folder(int parent, const std::string& name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    DirFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    if (errno != ENOENT || attempt == 1) break;
    // Another worker may create it at the same moment: EEXIST is fine, then open again.
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) break;
  }
  return tl::unexpected(base::last_os_error());
}

constexpr std::string_view kTempSuffix = ".vesko.tmp";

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
  temp += kTempSuffix;
  return temp;
}

// Unnamed files are named through /proc (the direct form is for privileged processes only).
bool can_name_unnamed_files() {
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  return proc;
}

// Gives the unnamed file `fd` the name `name` in `folder`; EEXIST when the name is taken.
base::IoStatus link_unnamed(int fd, int folder, const std::string& name) {
  char proc_path[64];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc_path, folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return tl::unexpected(base::last_os_error());
  return {};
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

base::IoStatus InsideWriter::open(const DirFd& target, std::string_view path) {
  discard();
  DirFd current;
  int dir = target.get();
  std::string_view rest = path;
  for (std::size_t cut; (cut = rest.find('/')) != std::string_view::npos;) {
    auto next = enter_folder(dir, std::string(rest.substr(0, cut)));
    if (!next) return tl::unexpected(std::move(next.error()));
    current = std::move(*next);
    dir = current.get();
    rest.remove_prefix(cut + 1);
  }
  if (!current) {
    // The file lies directly in the target: hold a descriptor of our own on it.
    current = DirFd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!current) return tl::unexpected(base::last_os_error());
  }
  folder_ = std::move(current);
  name_ = std::string(rest);
  if (unnamed_temp_ && can_name_unnamed_files()) {
    fd_.reset(::openat(folder_.get(), ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666));
    if (fd_) return {};
    // EISDIR from kernels that predate unnamed files, EOPNOTSUPP from file systems without them.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return tl::unexpected(base::last_os_error());
  }
  std::string temp = temp_name(name_);
  fd_.reset(::openat(folder_.get(), temp.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd_) return tl::unexpected(base::last_os_error());
  temp_ = std::move(temp);
  return {};
}

base::IoStatus InsideWriter::write(std::span<const std::uint8_t> bytes) {
  return base::write_all(fd_.get(), bytes);
}

base::IoStatus InsideWriter::commit() {
  base::IoStatus done;
  if (temp_.empty()) {
    // Unnamed: it takes the final name when that is free, else a temporary one to rename from.
    done = link_unnamed(fd_.get(), folder_.get(), name_);
    if (!done && done.error().os_code() == EEXIST) {
      std::string temp = temp_name(name_);
      done = link_unnamed(fd_.get(), folder_.get(), temp);
      if (done) temp_ = std::move(temp);
    }
  }
  auto closed = fd_.close();
  if (done && !closed) done = std::move(closed);
  // rename replaces whatever stands under the name, a symbolic link included, and never
  // follows it.
  if (done && !temp_.empty() &&
      ::renameat(folder_.get(), temp_.c_str(), folder_.get(), name_.c_str()) != 0)
    done = tl::unexpected(base::last_os_error());
  if (done) temp_.clear();
  discard();
  return done;
}

}  // namespace vesko::cli
