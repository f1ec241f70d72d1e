#include "chunk_folder_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/unique_fd.hpp"

namespace vesko::core {

namespace {

bool is_dot(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// By the entry's own type: a link to a folder is not one.
bool is_folder_entry(DIR* dir, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st {};
  return ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Opens a subfolder for listing without following a link in its place; null with errno set.
DIR* open_subfolder(DIR* parent, const char* name) {
  base::UniqueFd fd(
      ::openat(::dirfd(parent), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return nullptr;
  DIR* d = ::fdopendir(fd.get());
  if (d) fd.release();  // the stream owns it now
  return d;
}

}  // namespace

base::IoResult<ChunkFolderWalk> ChunkFolderWalk::open(const std::filesystem::path& data_dir) {
  DirPtr top(::opendir(data_dir.c_str()));
  if (!top) return tl::unexpected(base::last_os_error());
  return ChunkFolderWalk(std::move(top));
}

std::optional<ChunkFolderWalk::Item> ChunkFolderWalk::next() {
  for (;;) {
    if (sub_) {
      if (const dirent* e = ::readdir(sub_.get())) {
        if (is_dot(e->d_name)) continue;
        return Item{Item::Kind::Entry, e->d_name, ::dirfd(sub_.get()), 0};
      }
      sub_.reset();
      continue;
    }
    if (!top_) return std::nullopt;
    const dirent* e = ::readdir(top_.get());
    if (!e) {
      top_.reset();
      return std::nullopt;
    }
    if (is_dot(e->d_name)) continue;
    if (!is_folder_entry(top_.get(), e)) return Item{Item::Kind::NotAFolder, e->d_name, -1, 0};
    sub_.reset(open_subfolder(top_.get(), e->d_name));
    if (!sub_) return Item{Item::Kind::Unopened, e->d_name, -1, errno};
  }
}

}  // namespace vesko::core
