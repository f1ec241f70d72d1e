#include "base/temp_dir.hpp"

#include <stdlib.h>

#include <string>
#include <system_error>

namespace base {

namespace fs = std::filesystem;

IoResult<TempDir> TempDir::make(std::string_view prefix) {
  std::error_code ec;
  const fs::path parent = fs::temp_directory_path(ec);
  if (ec) return tl::unexpected(IoError::from_errno(ec.value()));
  return make_in(parent, prefix);
}

IoResult<TempDir> TempDir::make_in(const fs::path& parent, std::string_view prefix) {
  // mkdtemp would take a '/' as a folder to make the name in, and stop at a NUL.
  if (prefix.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return tl::unexpected(IoError::custom(IoErrorKind::InvalidInput,
                                          "a temporary folder's prefix must be a plain name"));
  }
  std::string tmpl = (parent / prefix).string() + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return tl::unexpected(last_os_error());
  return TempDir(fs::path(std::move(tmpl)));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  // The error_code forms, as a destructor may not throw. A test may have taken the folder's own
  // permissions away, and without them nothing in it could go; nofollow keeps the change on the
  // folder even if a link now stands in its place. remove_all unlinks symlinks rather than
  // descending through them, so nothing outside the folder is touched.
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow,
                  ec);
  fs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace base
