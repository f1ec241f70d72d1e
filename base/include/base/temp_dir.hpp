// A scratch folder owned by one object: made fresh, removed with everything in it when the owner
// goes. Tests and benchmarks take their folders from here.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "base/io_error.hpp"

namespace base {

class TempDir {
 public:
  static constexpr std::string_view kDefaultPrefix = "vesko-";

  // A new folder "<prefix>XXXXXX" (the Xs made unique by mkdtemp, mode 0700) under the system's
  // temporary directory ($TMPDIR, else /tmp). The prefix is a name: one holding '/' is refused.
  static IoResult<TempDir> make(std::string_view prefix = kDefaultPrefix);
  // The same under `parent`, which must exist.
  static IoResult<TempDir> make_in(const std::filesystem::path& parent,
                                   std::string_view prefix = kDefaultPrefix);

  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Removes the folder, best effort and silently, its owner permissions given back first. Links
  // inside go as links: what they point at stays where it is.
  ~TempDir() { remove(); }

  // Empty once moved from or released.
  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  // Gives the folder up: it stays on disk (to be looked at after a failed run) and its path is
  // returned.
  std::filesystem::path release() noexcept { return std::exchange(path_, {}); }

 private:
  explicit TempDir(std::filesystem::path path) noexcept : path_(std::move(path)) {}
  void remove() noexcept;

  std::filesystem::path path_;
};

}  // namespace base
