#include "cli/restore_path.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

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

// ".<name>.<pid>-<16 hex>.vesko.tmp": the writer's process id tells a file that a running
// restore is still writing from one that a killed one left.
std::string temp_name(std::string_view name) {
  std::uint64_t random = 0;
  randombytes_buf(&random, sizeof random);
  char tail[64];
  std::snprintf(tail, sizeof tail, ".%ld-%016llx", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(random));
  // A leading dot keeps the half-written file out of sight of casual listings.
  std::string temp = ".";
  temp += name.substr(0, 200);
  temp += tail;
  temp += TEMP_SUFFIX;
  return temp;
}

// The writer's process id when `name` has the form temp_name gives; none otherwise.
std::optional<long> temp_writer(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(TEMP_SUFFIX)) return std::nullopt;
  name.remove_suffix(TEMP_SUFFIX.size());
  if (name.size() < 1 + 1 + 1 + 1 + 16) return std::nullopt;
  for (char c : name.substr(name.size() - 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  name.remove_suffix(16);
  if (!name.ends_with('-')) return std::nullopt;
  name.remove_suffix(1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() || name.size() - dot > 12)
    return std::nullopt;
  long pid = 0;
  for (char c : name.substr(dot + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Removes the temporary files that restores no longer running left in the folder: ours from an
// earlier process that had this pid, and those whose writer is gone. Nothing else is touched.
void remove_stale_temps(int folder) {
  base::UniqueFd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return;
  fd.release();  // the stream owns it now
  const long self = static_cast<long>(::getpid());
  while (const dirent* e = ::readdir(dir)) {
    const auto writer = temp_writer(e->d_name);
    if (!writer) continue;
    const bool gone = *writer == self || *writer > std::numeric_limits<pid_t>::max() ||
                      (*writer > 0 && ::kill(static_cast<pid_t>(*writer), 0) != 0 && errno == ESRCH);
    if (!gone) continue;
    struct stat st {};
    if (::fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(folder, e->d_name, 0);
  }
  ::closedir(dir);
}

// Each folder is swept once per process, before this process puts a temporary file of its own
// there (so a sweep never meets one of ours that is still being written).
void sweep_once(int folder) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return;
  static std::mutex mu;
  static std::map<std::pair<dev_t, ino_t>, std::shared_ptr<std::once_flag>> swept;
  std::shared_ptr<std::once_flag> flag;
  {
    std::lock_guard lock(mu);
    auto& slot = swept[{st.st_dev, st.st_ino}];
    if (!slot) slot = std::make_shared<std::once_flag>();
    flag = slot;
  }
  std::call_once(*flag, [&] { remove_stale_temps(folder); });
}

// A write that takes nothing is EIO here: every failure of this file is an errno.
int write_all(int fd, std::span<const std::uint8_t> content) {
  auto w = base::write_all(fd, content);
  return w ? 0 : w.error().os_code().value_or(EIO);
}

}  // namespace

InsideWriter::InsideWriter(InsideWriter&& o) noexcept
    : folder_(std::move(o.folder_)), fd_(std::move(o.fd_)), temp_(std::move(o.temp_)), name_(std::move(o.name_)) {
  o.temp_.clear();
}

InsideWriter& InsideWriter::operator=(InsideWriter&& o) noexcept {
  if (this != &o) {
    discard();
    folder_ = std::move(o.folder_);
    fd_ = std::move(o.fd_);
    temp_ = std::move(o.temp_);
    name_ = std::move(o.name_);
    o.temp_.clear();
  }
  return *this;
}

InsideWriter::~InsideWriter() { discard(); }

void InsideWriter::discard() noexcept {
  fd_.reset();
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
  sweep_once(folder_.get());
  std::string temp = temp_name(name_);
  fd_.reset(::openat(folder_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd_) return errno;
  temp_ = std::move(temp);
  return 0;
}

int InsideWriter::write(std::span<const std::uint8_t> bytes) { return write_all(fd_.get(), bytes); }

int InsideWriter::commit() {
  auto closed = fd_.close();
  int err = closed ? 0 : closed.error().os_code().value_or(EIO);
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
