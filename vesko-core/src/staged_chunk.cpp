#include "vesko-core/staged_chunk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/unique_fd.hpp"
#include "chunk_files.hpp"
#include "chunk_names.hpp"
#include "chunk_write_ops.hpp"
#include "vesko-core/fs.hpp"

namespace vesko::core {

namespace fs = std::filesystem;
using base::UniqueFd;

struct StagedChunkAccess {
  static StagedChunk make(ChunkWriteOps& ops, const fs::path& tmp, const fs::path& path,
                          std::uint64_t size) {
    StagedChunk s;
    s.ops_ = &ops;
    s.tmp_ = tmp.native();
    s.path_ = path.native();
    s.size_ = size;
    return s;
  }
};

namespace {

constexpr std::size_t kEarlyWritebackBytes = 256 * 1024;

// Every byte of `blob` to `fd` through `ops`; a write that takes nothing fails as base's
// write_all does.
base::IoStatus write_through(ChunkWriteOps& ops, int fd, std::span<const std::uint8_t> blob) {
  std::size_t done = 0;
  while (done < blob.size()) {
    const ssize_t n = ops.write(fd, blob.data() + done, blob.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(base::last_os_error());
    }
    if (n == 0) {
      return tl::unexpected(
          base::IoError::custom(base::IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    done += std::size_t(n);
  }
  return {};
}

// The folder entries to make durable for a chunk at `path`: the chunk's own, and its folder's in
// the data folder.
void remember(DurabilityBarrier& barrier, const fs::path& path) {
  const fs::path dir = path.parent_path();
  barrier.add(dir);
  if (!dir.empty()) barrier.add_entry(dir);
}

}  // namespace

// The temporary file goes with the move: the value moved from has none left to remove.
StagedChunk::StagedChunk(StagedChunk&& o) noexcept
    : ops_(std::exchange(o.ops_, nullptr)),
      tmp_(std::exchange(o.tmp_, {})),
      path_(std::move(o.path_)),
      size_(o.size_) {}

StagedChunk& StagedChunk::operator=(StagedChunk&& o) noexcept {
  if (this != &o) {
    discard();
    ops_ = std::exchange(o.ops_, nullptr);
    tmp_ = std::exchange(o.tmp_, {});
    path_ = std::move(o.path_);
    size_ = o.size_;
  }
  return *this;
}

StagedChunk::~StagedChunk() { discard(); }

void StagedChunk::discard() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

CoreResult<void> StagedChunk::publish(DurabilityBarrier& barrier) {
  ChunkWriteOps& ops = *ops_;
  const auto fail = [&](int err) -> CoreResult<void> {
    discard();
    return core_fail(base::IoError::from_errno(err));
  };
  if (tmp_.empty()) return fail(EBADF);
  // Any descriptor of the file syncs what every other one wrote, and sees the write-back errors
  // that nobody has seen yet.
  UniqueFd fd(::open(tmp_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errno);
  if (ops.fsync(fd.get()) != 0) return fail(errno);
  if (auto s = fd.close(); !s) {
    discard();
    return core_fail(CoreError(std::move(s.error())));
  }
  if (auto placed = place(barrier); !placed) return core_fail(std::move(placed.error()));
  return {};
}

std::vector<CoreResult<bool>> StagedChunk::publish_all(std::span<StagedChunk> chunks,
                                                       std::span<DurabilityBarrier* const> barriers,
                                                       DurabilityBarrier* settled) {
  std::vector<CoreResult<bool>> out;
  out.reserve(chunks.size());
  if (chunks.empty()) return out;
  const auto fail_all = [&](CoreError e) {
    for (auto& c : chunks) c.discard();
    out.assign(chunks.size(), CoreResult<bool>(tl::unexpected(std::move(e))));
    return out;
  };
  // Every chunk file lives in one data folder, so one file system holds them all; a write-back
  // error of any of them since the last sync is reported here.
  ChunkWriteOps& ops = *chunks.front().ops_;
  for (const auto& c : chunks) {
    if (c.tmp_.empty()) return fail_all(base::IoError::from_errno(EBADF));
  }
  UniqueFd fd(::open(chunks.front().tmp_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_all(base::last_os_error());
  if (settled) {
    const auto sync_fs = [&](int f) { return ops.syncfs(f); };
    if (auto s = settled->sync_file_systems_with(fd.get(), sync_fs); !s)
      return fail_all(std::move(s.error()));
  } else if (ops.syncfs(fd.get()) != 0) {
    return fail_all(base::last_os_error());
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) out.push_back(chunks[i].place(*barriers[i]));
  return out;
}

CoreResult<bool> StagedChunk::place(DurabilityBarrier& barrier) {
  ChunkWriteOps& ops = *ops_;
  const auto fail = [&](int err) -> CoreResult<bool> {
    discard();
    return core_fail(base::IoError::from_errno(err));
  };
  bool took_name = true;
  if (ops.rename_noreplace(tmp_.c_str(), path_.c_str()) != 0) {
    if (errno != EEXIST) return fail(errno);
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size_) {
      // Another writer placed the same chunk first; theirs stands.
      discard();
      took_name = false;
    } else if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
      // What holds the name is damaged (another length) or leads nowhere (a dangling link): the
      // chunk takes its place rather than being written wherever a link points.
      return fail(errno);
    }
  }
  tmp_.clear();
  remember(barrier, fs::path(path_));
  return took_name;
}

CoreResult<std::optional<StagedChunk>> stage_chunk_file(const fs::path& path,
                                                        std::span<const std::uint8_t> blob,
                                                        DurabilityBarrier& barrier,
                                                        ChunkWriteOps& ops) {
  struct stat st {};
  // Blobs are deterministic, so a file of the blob's length is this chunk; one of another length
  // is damaged (cut short by a crash on a file system that lost the rename's order, or by hand)
  // and is replaced.
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == blob.size()) {
    remember(barrier, path);
    return std::optional<StagedChunk>();
  }
  const fs::path dir = path.parent_path();

  // A fresh name per attempt: two writers of one chunk must not share a temporary file. The
  // folder is made only when the first attempt finds it missing, which is rare after the first
  // chunks of a store.
  fs::path tmp;
  UniqueFd fd;
  bool made_dir = false;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    tmp = dir / temp_chunk_name(path.filename().native());
    fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode));
    if (fd) break;
    if ((errno == ENOENT || errno == ENOTDIR) && !made_dir) {
      if (auto s = create_dir_all(dir, kPrivateDirMode); !s) return core_fail(std::move(s.error()));
      made_dir = true;
      continue;
    }
    if (errno != EEXIST) return core_fail(base::last_os_error());
  }
  if (!fd) return core_fail(base::IoError::from_errno(EEXIST));

  const auto fail = [&](CoreError e) -> CoreResult<std::optional<StagedChunk>> {
    fd.reset();
    ::unlink(tmp.c_str());
    return core_fail(std::move(e));
  };
  if (auto w = write_through(ops, fd.get(), blob); !w) return fail(std::move(w.error()));
  // The disk gets to work on a large blob now, so that its sync mostly finds the data written;
  // small ones are left to that sync, which writes many of them together.
  if (blob.size() >= kEarlyWritebackBytes) ops.start_writeback(fd.get());
  if (auto s = fd.close(); !s) {
    ::unlink(tmp.c_str());
    return core_fail(std::move(s.error()));
  }
  return std::optional<StagedChunk>(StagedChunkAccess::make(ops, tmp, path, blob.size()));
}

CoreResult<void> write_chunk_file(const fs::path& path, std::span<const std::uint8_t> blob,
                                  DurabilityBarrier& barrier, ChunkWriteOps& ops) {
  auto staged = stage_chunk_file(path, blob, barrier, ops);
  if (!staged) return core_fail(std::move(staged.error()));
  if (!*staged) return {};
  return (*staged)->publish(barrier);
}

CoreResult<void> write_chunk_file(const fs::path& path, std::span<const std::uint8_t> blob) {
  DurabilityBarrier barrier;
  if (auto s = write_chunk_file(path, blob, barrier); !s) return s;
  return barrier.sync();
}

}  // namespace vesko::core
