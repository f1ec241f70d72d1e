// Writing restored files strictly inside the target folder. Entry paths come from the index,
// which peers fill too, so none is trusted: a path must be relative, made of plain names, and is
// written component by component without following any symbolic link met below the target.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"

namespace vesko::cli {

// Why an entry path is refused, as the restore line shows it; none for a safe path.
std::optional<std::string> unsafe_path_reason(std::string_view path);

// An open folder descriptor, closed on drop.
using DirFd = base::UniqueFd;

// Opens the target folder itself (following links: the user named it).
base::IoResult<DirFd> open_target(const std::string& target);

// A file being written at `path` (already checked with unsafe_path_reason) below a target
// folder. Missing folders are created (0o777 before the umask) and existing ones must be real
// folders, never links; the content goes to a file without a name in the final folder
// (O_TMPFILE), which takes the final name only on commit, so a failure never truncates what
// stood there and a killed restore leaves nothing behind. Where the file system has no unnamed
// files, or a file already stands under the final name, the new one passes through the
// temporary name ".<name>.<16 hex>-<n>.vesko.tmp", whose hex digits are drawn once per process;
// dropping an uncommitted writer removes what it created, and no writer removes anything else.
// The file is created 0o666 before the umask. Every failure is the OS error of its step.
class InsideWriter {
 public:
  // `unnamed_temp` false: always the named temporary, as on file systems without unnamed files.
  explicit InsideWriter(bool unnamed_temp = true);
  InsideWriter(InsideWriter&&) noexcept;
  InsideWriter& operator=(InsideWriter&&) noexcept;
  ~InsideWriter();

  base::IoStatus open(const DirFd& target, std::string_view path);
  base::IoStatus write(std::span<const std::uint8_t> bytes);
  base::IoStatus commit();

 private:
  void discard() noexcept;

  DirFd folder_;       // holds the final folder open; the temporary and the final name live there
  base::UniqueFd fd_;  // the file being written
  std::string temp_;   // its temporary name; empty while it has none
  std::string name_;
  bool unnamed_temp_ = true;
};

}  // namespace vesko::cli
