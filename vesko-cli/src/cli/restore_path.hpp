// Writing restored files strictly inside the target folder. Entry paths come from the index,
// which peers fill too, so none is trusted: a path must be relative, made of plain names, and is
// written component by component without following any symbolic link met below the target.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesko::cli {

// Why an entry path is refused, as the restore line shows it; none for a safe path.
std::optional<std::string> unsafe_path_reason(std::string_view path);

// An open folder descriptor, closed on drop.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(DirFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirFd& operator=(DirFd&& o) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens the target folder itself (following links: the user named it). Returns the errno on failure.
int open_target(const std::string& target, DirFd& out);

// A file being written at `path` (already checked with unsafe_path_reason) below a target
// folder. Missing folders are created (0o777 before the umask) and existing ones must be real
// folders, never links; the content goes to a temporary name in the final folder and replaces
// the final name only on commit, so a failure never truncates what stood there. Dropping an
// uncommitted writer removes the temporary file. Every failure is the errno of its step.
//
// Temporary names are ".<name>.<pid>-<16 hex>.vesko.tmp". The first writer of a process to
// enter a folder first removes the regular files of that form whose writing process is gone
// (what a killed restore left); nothing else in the folder is touched.
class InsideWriter {
 public:
  InsideWriter() = default;
  InsideWriter(InsideWriter&&) noexcept;
  InsideWriter& operator=(InsideWriter&&) noexcept;
  ~InsideWriter();

  int open(const DirFd& target, std::string_view path);
  int write(std::span<const std::uint8_t> bytes);
  int commit();

 private:
  void discard() noexcept;

  DirFd folder_;  // holds the final folder open; the temporary and the final name live there
  int fd_ = -1;
  std::string temp_, name_;
};

// Open, write everything, commit.
int write_inside(const DirFd& target, std::string_view path, std::span<const std::uint8_t> content);

}  // namespace vesko::cli
