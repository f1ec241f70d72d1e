/*
 * Performs file operations through POSIX calls and returns failures as IoError values built from
 * errno. OsFileSystem opens paths into OsFile objects, and the helpers at the end build
 * whole-buffer and whole-file transfers from single positioned calls, so they work over other File
 * types too. The file system in use is the one g_current points to, or the shared OsFileSystem
 * while that pointer is null. ScopedFileSystem swaps the pointer and restores the old value, so
 * nested scopes must end in reverse order.
 */
#include "file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "base/unique_fd.hpp"

namespace dravo::io {
namespace {

// Must run before another call can change errno; paths that make further calls first save errno
// themselves.
base::IoError last_error() { return base::IoError::from_errno(errno); }

class OsFile final : public File {
 public:
  explicit OsFile(base::UniqueFd fd) : fd_(std::move(fd)) {}

  IoResult<std::size_t> pread(std::span<std::uint8_t> buf, std::uint64_t at) override {
    for (;;) {
      ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(at));
      if (n >= 0) return static_cast<std::size_t>(n);
      // An interrupted call has transferred nothing, so the same arguments can be used again.
      if (errno != EINTR) return tl::make_unexpected(last_error());
    }
  }

  IoResult<std::size_t> pwrite(std::span<const std::uint8_t> buf, std::uint64_t at) override {
    for (;;) {
      ssize_t n = ::pwrite(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(at));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return tl::make_unexpected(last_error());
    }
  }

  IoResult<void> sync_data() override { return ok_or_errno(::fdatasync(fd_.get())); }
  IoResult<void> sync_all() override { return ok_or_errno(::fsync(fd_.get())); }

  // The first wait covers pages already being written, so changes made to them meanwhile go out in
  // this write too. A len of 0 means from at to the end of the file.
  IoResult<void> sync_range(std::uint64_t at, std::uint64_t len) override {
    return ok_or_errno(::sync_file_range(
        fd_.get(), static_cast<off_t>(at), static_cast<off_t>(len),
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER));
  }

  IoResult<void> set_len(std::uint64_t len) override {
    for (;;) {
      if (::ftruncate(fd_.get(), static_cast<off_t>(len)) == 0) return {};
      if (errno != EINTR) return tl::make_unexpected(last_error());
    }
  }

  IoResult<void> punch_hole(std::uint64_t at, std::uint64_t len) override {
    for (;;) {
      if (::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                      static_cast<off_t>(len)) == 0)
        return {};
      // Without hole support the base version writes zeros through pwrite. The range must lie
      // inside the file: written zeros past the end would grow it, while KEEP_SIZE would not.
      if (errno == EOPNOTSUPP || errno == ENOSYS) return File::punch_hole(at, len);
      if (errno != EINTR) return tl::make_unexpected(last_error());
    }
  }

  IoResult<std::uint64_t> len() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return tl::make_unexpected(last_error());
    return static_cast<std::uint64_t>(st.st_size);
  }

  // flock ties the lock to the open file description, so two separate opens of one file conflict
  // even within one process.
  IoResult<void> try_lock_exclusive() override {
    for (;;) {
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return {};
      if (errno != EINTR) return tl::make_unexpected(last_error());
    }
  }

  IoResult<void> try_lock_shared() override {
    for (;;) {
      if (::flock(fd_.get(), LOCK_SH | LOCK_NB) == 0) return {};
      if (errno != EINTR) return tl::make_unexpected(last_error());
    }
  }

 private:
  static IoResult<void> ok_or_errno(int rc) {
    if (rc == 0) return {};
    return tl::make_unexpected(last_error());
  }

  base::UniqueFd fd_;
};

class OsFileSystem final : public FileSystem {
 public:
  IoResult<std::unique_ptr<File>> open(const std::filesystem::path& path,
                                       const OpenOptions& o) override {
    // Close-on-exec keeps a started program from inheriting the descriptor, and with it any flock
    // lock.
    int flags = O_CLOEXEC;
    if (o.read && o.write) {
      flags |= O_RDWR;
    } else if (o.write) {
      flags |= O_WRONLY;
    } else {
      flags |= O_RDONLY;
    }
    // create_new takes precedence over create. O_EXCL makes the existence check and the creation
    // one step, so two creators cannot both succeed.
    if (o.create_new) {
      flags |= O_CREAT | O_EXCL;
    } else if (o.create) {
      flags |= O_CREAT;
    }
    if (o.truncate) flags |= O_TRUNC;
    for (;;) {
      base::UniqueFd fd(::open(path.c_str(), flags, static_cast<mode_t>(o.mode)));
      if (fd) return std::unique_ptr<File>(std::make_unique<OsFile>(std::move(fd)));
      if (errno != EINTR) return tl::make_unexpected(last_error());
    }
  }

  // The folders are the database's alone, like its files (kCreateDirMode).
  IoResult<void> create_dir_all(const std::filesystem::path& path) override {
    // Tries the full path first and climbs only on ENOENT. With only a present, a/b/c fails, the
    // recursion makes a/b, and the second mkdir below makes a/b/c.
    if (path.empty() || ::mkdir(path.c_str(), kCreateDirMode) == 0) return {};
    int err = errno;
    struct stat st {};
    if (err == EEXIST) {
      // EEXIST is also reported for a plain file, so only a folder, or a link to one, counts as
      // success.
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return tl::make_unexpected(base::IoError::from_errno(err));
    }
    const std::filesystem::path parent = path.parent_path();
    // Ends the recursion: a single relative name has an empty parent, and the root is its own
    // parent.
    if (err != ENOENT || parent.empty() || parent == path)
      return tl::make_unexpected(base::IoError::from_errno(err));
    if (auto made = create_dir_all(parent); !made) return made;
    if (::mkdir(path.c_str(), kCreateDirMode) == 0) return {};
    err = errno;
    // The folder can exist by now: another process made it, or the path ends in a slash. For a/b/
    // the parent is a/b, which the recursion has just created.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return tl::make_unexpected(base::IoError::from_errno(err));
  }

  IoResult<void> remove_file(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    return tl::make_unexpected(last_error());
  }

  IoResult<void> rename(const std::filesystem::path& from,
                        const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return tl::make_unexpected(last_error());
  }

  IoResult<std::vector<std::string>> list_dir(const std::filesystem::path& path) override {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return tl::make_unexpected(last_error());
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it
    // starts at 0.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved because closedir may overwrite it.
    int err = errno;
    ::closedir(d);
    if (err != 0) return tl::make_unexpected(base::IoError::from_errno(err));
    return names;
  }

  IoResult<EntryType> entry_type(const std::filesystem::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return tl::make_unexpected(last_error());
    if (S_ISREG(st.st_mode)) return EntryType::File;
    if (S_ISDIR(st.st_mode)) return EntryType::Directory;
    return EntryType::Other;
  }

  IoResult<void> sync_dir(const std::filesystem::path& path) override {
    // O_DIRECTORY makes the open fail when the path is not a folder.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return tl::make_unexpected(last_error());
    if (::fsync(fd.get()) != 0) return tl::make_unexpected(last_error());
    return {};
  }
};

// Not owned: an installed file system must outlive its ScopedFileSystem.
std::atomic<FileSystem*> g_current{nullptr};

}  // namespace

IoResult<void> File::punch_hole(std::uint64_t at, std::uint64_t len) {
  // One buffer of at most 1 MiB is reused for the whole range: 2.5 MiB goes out as writes of 1, 1
  // and 0.5 MiB. A len of 0 writes nothing. A failure partway leaves the earlier part zeroed.
  const std::vector<std::uint8_t> zeros(
      static_cast<std::size_t>(std::min<std::uint64_t>(len, 1 << 20)), 0);
  for (std::uint64_t done = 0; done < len;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(len - done, zeros.size()));
    if (auto r = write_all_at(*this, std::span(zeros).first(n), at + done); !r) return r;
    done += n;
  }
  return {};
}

FileSystem& os() {
  // Created on first use and never destroyed, so the reference stays valid even during static
  // destruction at exit.
  static OsFileSystem* fs = new OsFileSystem();
  return *fs;
}

FileSystem& current() {
  FileSystem* fs = g_current.load(std::memory_order_acquire);
  return fs != nullptr ? *fs : os();
}

ScopedFileSystem::ScopedFileSystem(FileSystem& fs)
    : previous_(g_current.exchange(&fs, std::memory_order_acq_rel)) {}

ScopedFileSystem::~ScopedFileSystem() { g_current.store(previous_, std::memory_order_release); }

IoResult<std::size_t> pread_all(File& f, std::span<std::uint8_t> buf, std::uint64_t at) {
  std::size_t done = 0;
  while (done < buf.size()) {
    // Continues where the last read stopped: if 60 of 100 bytes arrive, the next call asks for 40
    // at at + 60.
    auto n = f.pread(buf.subspan(done), at + done);
    if (!n) return tl::make_unexpected(n.error());
    // The remaining span is not empty here, so 0 bytes means end of file.
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

IoResult<void> read_exact_at(File& f, std::span<std::uint8_t> buf, std::uint64_t at) {
  auto n = pread_all(f, buf, at);
  if (!n) return tl::make_unexpected(n.error());
  // On this error the front of buf already holds the bytes that were read.
  if (*n < buf.size()) {
    return tl::make_unexpected(
        base::IoError::custom(base::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  return {};
}

IoResult<void> write_all_at(File& f, std::span<const std::uint8_t> buf, std::uint64_t at) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = f.pwrite(buf.subspan(done), at + done);
    if (!n) return tl::make_unexpected(n.error());
    // Without this check a file that accepts nothing would keep the loop running forever.
    if (*n == 0) {
      return tl::make_unexpected(
          base::IoError::custom(base::IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    done += *n;
  }
  return {};
}

IoResult<std::vector<std::uint8_t>> read_file(FileSystem& fs, const std::filesystem::path& path) {
  auto f = fs.open(path, OpenOptions::read_only());
  if (!f) return tl::make_unexpected(f.error());
  auto len = (*f)->len();
  if (!len) return tl::make_unexpected(len.error());
  std::vector<std::uint8_t> out(static_cast<std::size_t>(*len));
  auto n = pread_all(**f, out, 0);
  if (!n) return tl::make_unexpected(n.error());
  // Cuts the unused tail if the file shrank after its length was taken.
  out.resize(*n);
  // A file that grew since the length was taken is read on to its end.
  for (;;) {
    std::uint8_t more[4096];
    // Starts at the end of what is held: a file that grew from 5000 to 10000 bytes adds 4096, then
    // 904, then stops at 0.
    auto m = pread_all(**f, more, out.size());
    if (!m) return tl::make_unexpected(m.error());
    if (*m == 0) break;
    out.insert(out.end(), more, more + *m);
  }
  return out;
}

}  // namespace dravo::io
