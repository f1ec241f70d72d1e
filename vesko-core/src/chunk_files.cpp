#include "vesko-core/chunk_files.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <blake3/blake3.hpp>
#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <utility>

#include "base/utf8.hpp"
#include "chunk_files_io.hpp"
#include "vesko-core/fs.hpp"
#include "base/atomic_file.hpp"
#include "base/unique_fd.hpp"

namespace vesko::core {

namespace fs = std::filesystem;
using base::UniqueFd;
using chunk_files_detail::WriteOps;

namespace {

constexpr std::string_view TEMP_PREFIX = ".tmp-";
constexpr std::size_t EARLY_WRITEBACK_BYTES = 256 * 1024;

CoreError os_error(int code) { return CoreError(IoError::from_errno(code)); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<ChunkHash> parse_hash(std::string_view name) {
  if (name.size() != 64) return std::nullopt;
  ChunkHash h{};
  for (std::size_t i = 0; i < h.size(); ++i) {
    const int hi = hex_value(name[2 * i]), lo = hex_value(name[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    h[i] = std::uint8_t(hi << 4 | lo);
  }
  return h;
}

bool is_dir_entry(DIR* dir, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st {};
  return ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool is_dot(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Opens a subfolder for listing without following a link in its place.
DIR* open_subdir(DIR* parent, const char* name) {
  UniqueFd fd(::openat(::dirfd(parent), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return nullptr;
  DIR* d = ::fdopendir(fd.get());
  if (d) fd.release();  // the stream owns it now
  return d;
}

CoreResult<void> sync_dir(const fs::path& dir) {
  if (auto s = base::sync_dir(dir); !s) return core_fail(CoreError(std::move(s.error())));
  return {};
}

}  // namespace

// ---- paths ----

fs::path chunk_path(const fs::path& data_dir, const ChunkHash& hash) {
  const std::string hex = chunk_hash_hex(hash);
  return data_dir / hex.substr(0, 2) / hex;
}

// ---- durability ----

namespace {

// Every sync of one folder that this process runs, numbered in the order they start. Only one
// runs at a time per folder; a writer whose add() came before sync number n started is covered
// once n has finished.
struct FolderSyncs {
  std::mutex mu;  // guards started, finished and running
  std::condition_variable cv;
  std::uint64_t started = 0;
  std::uint64_t finished = 0;  // the highest number that completed without error
  bool running = false;
};

struct SyncRegistry {
  std::mutex mu;  // guards folders and durable_entries
  std::map<fs::path, std::unique_ptr<FolderSyncs>> folders;
  std::set<fs::path> durable_entries;  // folders whose entry in their parent is on disk

  FolderSyncs& of(const fs::path& dir) {
    std::lock_guard lock(mu);
    auto& slot = folders[dir];
    if (!slot) slot = std::make_unique<FolderSyncs>();
    return *slot;
  }
  bool entry_durable(const fs::path& dir) {
    std::lock_guard lock(mu);
    return durable_entries.count(dir) != 0;
  }
  void mark_entries(const std::vector<std::string>& dirs) {
    if (dirs.empty()) return;
    std::lock_guard lock(mu);
    for (const auto& d : dirs) durable_entries.emplace(d);
  }
};

SyncRegistry& registry() {
  static SyncRegistry r;
  return r;
}

// Returns once a sync of `dir` that started after `ticket` syncs had started has finished: one
// already running may serve, else this thread runs one.
CoreResult<void> sync_after(const fs::path& dir, std::uint64_t ticket) {
  FolderSyncs& f = registry().of(dir);
  std::unique_lock lock(f.mu);
  for (;;) {
    if (f.finished > ticket) return {};
    if (f.running) {
      f.cv.wait(lock, [&] { return !f.running; });
      continue;
    }
    const std::uint64_t mine = ++f.started;
    f.running = true;
    lock.unlock();
    auto r = sync_dir(dir);
    lock.lock();
    f.running = false;
    if (r) f.finished = std::max(f.finished, mine);
    f.cv.notify_all();
    if (!r) return r;
  }
}

// From this many folders on, one sync of each file system that holds them is cheaper than a sync
// per folder: each of those commits the file system's journal anyway.
constexpr std::size_t WHOLE_FS_SYNC_FOLDERS = 8;

// Syncs the file systems that hold `dirs`, each once, as a sync of every one of the folders that
// started now. The file system of `also` (an open descriptor; none when negative) is among them,
// synced through that descriptor; `sync_fs` syncs the file system of a descriptor.
template <class Pending>
CoreResult<void> sync_whole_file_systems(const std::map<std::string, Pending>& dirs, int also,
                                         const std::function<int(int)>& sync_fs) {
  std::vector<std::pair<FolderSyncs*, std::uint64_t>> started;
  std::map<dev_t, const std::string*> devices;
  if (also >= 0) {
    struct stat st {};
    if (::fstat(also, &st) != 0) return core_fail(os_error(errno));
    devices.try_emplace(st.st_dev, nullptr);
  }
  for (const auto& [dir, pending] : dirs) {
    FolderSyncs& f = registry().of(dir);
    {
      std::lock_guard lock(f.mu);
      if (f.finished > pending.ticket) continue;
      started.emplace_back(&f, ++f.started);
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return core_fail(os_error(errno));
    devices.try_emplace(st.st_dev, &dir);
  }
  for (const auto& [dev, dir] : devices) {
    UniqueFd fd;
    if (dir) {
      fd = UniqueFd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd) return core_fail(os_error(errno));
    }
    if (sync_fs(dir ? fd.get() : also) != 0) return core_fail(os_error(errno));
  }
  for (auto [f, mine] : started) {
    {
      std::lock_guard lock(f->mu);
      f->finished = std::max(f->finished, mine);
    }
    f->cv.notify_all();
  }
  return {};
}

std::uint64_t syncs_started(const fs::path& dir) {
  FolderSyncs& f = registry().of(dir);
  std::lock_guard lock(f.mu);
  return f.started;
}

fs::path folder_or_dot(const fs::path& p) { return p.empty() ? fs::path(".") : p; }

}  // namespace

void DurabilityBarrier::add_locked(const fs::path& dir, const fs::path* child) {
  // The latest add asks for the latest sync, and that one covers every earlier add too.
  const std::uint64_t ticket = syncs_started(dir);
  auto [it, fresh] = dirs_.try_emplace(dir.native(), Pending{ticket, {}});
  if (!fresh) it->second.ticket = std::max(it->second.ticket, ticket);
  if (child) it->second.entries.push_back(child->native());
}

void DurabilityBarrier::add(const fs::path& dir) {
  std::lock_guard lock(mu_);
  add_locked(folder_or_dot(dir), nullptr);
}

void DurabilityBarrier::add_entry(const fs::path& dir) {
  const fs::path d = folder_or_dot(dir);
  if (registry().entry_durable(d)) return;
  std::lock_guard lock(mu_);
  add_locked(folder_or_dot(d.parent_path()), &d);
}

void DurabilityBarrier::take(DurabilityBarrier& other) {
  std::map<std::string, Pending> theirs;
  {
    std::lock_guard lock(other.mu_);
    theirs.swap(other.dirs_);
  }
  std::lock_guard lock(mu_);
  for (auto& [dir, pending] : theirs) {
    auto [it, fresh] = dirs_.try_emplace(dir, Pending{pending.ticket, {}});
    if (!fresh) it->second.ticket = std::max(it->second.ticket, pending.ticket);
    auto& entries = it->second.entries;
    entries.insert(entries.end(), std::make_move_iterator(pending.entries.begin()),
                   std::make_move_iterator(pending.entries.end()));
  }
}

bool DurabilityBarrier::empty() const {
  std::lock_guard lock(mu_);
  return dirs_.empty();
}

// The lock is held across the syncs: a writer sharing this barrier must not find the set empty
// and go on before a sync it relies on has finished.
CoreResult<void> DurabilityBarrier::sync() {
  std::lock_guard lock(mu_);
  if (dirs_.size() >= WHOLE_FS_SYNC_FOLDERS) return sync_file_systems_locked(-1, ::syncfs);
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (auto s = sync_after(it->first, it->second.ticket); !s) return s;
    registry().mark_entries(it->second.entries);
    it = dirs_.erase(it);
  }
  return {};
}

CoreResult<void> DurabilityBarrier::sync_file_systems_with(int also, const std::function<int(int)>& sync_fs) {
  std::lock_guard lock(mu_);
  return sync_file_systems_locked(also, sync_fs);
}

CoreResult<void> DurabilityBarrier::sync_file_systems_locked(int also, const std::function<int(int)>& sync_fs) {
  if (auto s = sync_whole_file_systems(dirs_, also, sync_fs); !s) return s;
  for (auto& [dir, pending] : dirs_) registry().mark_entries(pending.entries);
  dirs_.clear();
  return {};
}

// ---- writing ----

namespace chunk_files_detail {

ssize_t WriteOps::write(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }

int WriteOps::fsync(int fd) { return ::fsync(fd); }

int WriteOps::syncfs(int fd) { return ::syncfs(fd); }

void WriteOps::start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

int WriteOps::rename_noreplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without the flag: two writers of one name write the same bytes, so replacing
  // a complete file with another complete copy is harmless.
  return ::rename(from, to);
}

WriteOps& system_ops() {
  static WriteOps ops;
  return ops;
}

bool is_temp_name(std::string_view name) { return name.starts_with(TEMP_PREFIX); }

// ".tmp-" + 64 hex digits + "-" + 16 hex digits: exactly what a chunk write names its file.
bool is_own_temp_name(std::string_view name) {
  if (!name.starts_with(TEMP_PREFIX) || name.size() != TEMP_PREFIX.size() + 64 + 1 + 16) return false;
  name.remove_prefix(TEMP_PREFIX.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == 64 ? name[i] != '-' : hex_value(name[i]) < 0) return false;
  }
  return true;
}

}  // namespace chunk_files_detail

struct StagedChunkAccess {
  static StagedChunk make(WriteOps& ops, const fs::path& tmp, const fs::path& path, std::uint64_t size) {
    StagedChunk s;
    s.ops_ = &ops;
    s.tmp_ = tmp.native();
    s.path_ = path.native();
    s.size_ = size;
    return s;
  }
};

namespace {

// Unique within the process without a system call per name: a random start per thread, then a
// count.
std::string temp_suffix() {
  thread_local std::uint64_t next = [] {
    std::uint64_t seed = 0;
    randombytes_buf(&seed, sizeof seed);
    return seed;
  }();
  const std::uint64_t n = next++;
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return blake3::to_hex(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

// The folder entries to make durable for a chunk at `path`: the chunk's own, and its folder's in
// the data folder.
void remember(DurabilityBarrier& barrier, const fs::path& path) {
  const fs::path dir = path.parent_path();
  barrier.add(dir);
  if (!dir.empty()) barrier.add_entry(dir);
}

}  // namespace

StagedChunk::StagedChunk(StagedChunk&& o) noexcept
    : ops_(std::exchange(o.ops_, nullptr)),
      tmp_(std::move(o.tmp_)),
      path_(std::move(o.path_)),
      size_(o.size_) {
  o.tmp_.clear();
}

StagedChunk& StagedChunk::operator=(StagedChunk&& o) noexcept {
  if (this != &o) {
    discard();
    ops_ = std::exchange(o.ops_, nullptr);
    tmp_ = std::move(o.tmp_);
    path_ = std::move(o.path_);
    size_ = o.size_;
    o.tmp_.clear();
  }
  return *this;
}

StagedChunk::~StagedChunk() { discard(); }

void StagedChunk::discard() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

CoreResult<void> StagedChunk::publish(DurabilityBarrier& barrier) {
  auto& ops = *static_cast<WriteOps*>(ops_);
  const auto fail = [&](int err) -> CoreResult<void> {
    discard();
    return core_fail(os_error(err));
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
  auto& ops = *static_cast<WriteOps*>(chunks.front().ops_);
  for (const auto& c : chunks) {
    if (c.tmp_.empty()) return fail_all(os_error(EBADF));
  }
  UniqueFd fd(::open(chunks.front().tmp_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_all(os_error(errno));
  if (settled) {
    if (auto s = settled->sync_file_systems_with(fd.get(), [&](int f) { return ops.syncfs(f); }); !s)
      return fail_all(std::move(s.error()));
  } else if (ops.syncfs(fd.get()) != 0) {
    return fail_all(os_error(errno));
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) out.push_back(chunks[i].place(*barriers[i]));
  return out;
}

CoreResult<bool> StagedChunk::place(DurabilityBarrier& barrier) {
  auto& ops = *static_cast<WriteOps*>(ops_);
  const auto fail = [&](int err) -> CoreResult<bool> {
    discard();
    return core_fail(os_error(err));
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

namespace chunk_files_detail {

CoreResult<std::optional<StagedChunk>> stage_chunk_file_with(WriteOps& ops, const fs::path& path,
                                                             std::span<const std::uint8_t> blob,
                                                             DurabilityBarrier& barrier) {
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
    tmp = dir / (std::string(TEMP_PREFIX) + path.filename().string() + "-" + temp_suffix());
    fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, PRIVATE_FILE_MODE));
    if (fd) break;
    if ((errno == ENOENT || errno == ENOTDIR) && !made_dir) {
      if (auto s = create_dir_all(dir, PRIVATE_DIR_MODE); !s)
        return core_fail(CoreError(std::move(s.error())));
      made_dir = true;
      continue;
    }
    if (errno != EEXIST) return core_fail(os_error(errno));
  }
  if (!fd) return core_fail(os_error(EEXIST));

  const auto fail = [&](CoreError e) -> CoreResult<std::optional<StagedChunk>> {
    fd.reset();
    ::unlink(tmp.c_str());
    return core_fail(std::move(e));
  };

  std::size_t done = 0;
  while (done < blob.size()) {
    const ssize_t n = ops.write(fd.get(), blob.data() + done, blob.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) {
      return fail(
          CoreError(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer")));
    }
    done += std::size_t(n);
  }
  // The disk gets to work on a large blob now, so that its sync mostly finds the data written;
  // small ones are left to that sync, which writes many of them together.
  if (blob.size() >= EARLY_WRITEBACK_BYTES) ops.start_writeback(fd.get());
  if (auto s = fd.close(); !s) {
    ::unlink(tmp.c_str());
    return core_fail(CoreError(std::move(s.error())));
  }
  return std::optional<StagedChunk>(StagedChunkAccess::make(ops, std::move(tmp), path, blob.size()));
}

CoreResult<void> write_chunk_file_with(WriteOps& ops, const fs::path& path,
                                       std::span<const std::uint8_t> blob,
                                       DurabilityBarrier& barrier) {
  auto staged = stage_chunk_file_with(ops, path, blob, barrier);
  if (!staged) return core_fail(std::move(staged.error()));
  if (!*staged) return {};
  return (*staged)->publish(barrier);
}

}  // namespace chunk_files_detail

CoreResult<std::optional<StagedChunk>> stage_chunk_file(const fs::path& path,
                                                        std::span<const std::uint8_t> blob,
                                                        DurabilityBarrier& barrier) {
  return chunk_files_detail::stage_chunk_file_with(chunk_files_detail::system_ops(), path, blob,
                                                   barrier);
}

CoreResult<void> write_chunk_file(const fs::path& path, std::span<const std::uint8_t> blob,
                                  DurabilityBarrier& barrier) {
  return chunk_files_detail::write_chunk_file_with(chunk_files_detail::system_ops(), path, blob,
                                                   barrier);
}

CoreResult<void> write_chunk_file(const fs::path& path, std::span<const std::uint8_t> blob) {
  DurabilityBarrier barrier;
  if (auto s = write_chunk_file(path, blob, barrier); !s) return s;
  return barrier.sync();
}

// ---- reading ----

CoreResult<std::vector<std::uint8_t>> read_chunk_file(const fs::path& path) {
  std::vector<std::uint8_t> out;
  if (auto r = read_chunk_file(path, out); !r) return core_fail(std::move(r.error()));
  return out;
}

CoreResult<void> read_chunk_file(const fs::path& path, std::vector<std::uint8_t>& out) {
  out.clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return core_fail(CoreError::chunk_not_found(base::lossy_utf8(path.filename().native())));
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core_fail(os_error(errno));
  // Straight into the result, sized by the file's length; a file that grows meanwhile is read
  // to its end all the same.
  std::size_t expect = 0;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) expect = std::size_t(st.st_size);
  out.resize(expect + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() + 65536);
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      out.clear();
      return core_fail(os_error(e));
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  out.resize(got);
  return {};
}

// ---- listing ----

ChunkList::ChunkList(DIR* top, fs::path data_dir) : top_(top), data_dir_(std::move(data_dir)) {}

ChunkList::ChunkList(ChunkList&& o) noexcept
    : top_(std::exchange(o.top_, nullptr)),
      sub_(std::exchange(o.sub_, nullptr)),
      data_dir_(std::move(o.data_dir_)) {}

ChunkList& ChunkList::operator=(ChunkList&& o) noexcept {
  if (this != &o) {
    close_sub();
    if (top_) ::closedir(top_);
    top_ = std::exchange(o.top_, nullptr);
    sub_ = std::exchange(o.sub_, nullptr);
    data_dir_ = std::move(o.data_dir_);
  }
  return *this;
}

ChunkList::~ChunkList() {
  close_sub();
  if (top_) ::closedir(top_);
}

void ChunkList::close_sub() {
  if (sub_) ::closedir(sub_);
  sub_ = nullptr;
}

std::optional<ChunkHash> ChunkList::next() {
  for (;;) {
    if (sub_) {
      const dirent* e = ::readdir(sub_);
      if (!e) {
        close_sub();
        continue;
      }
      if (auto h = parse_hash(e->d_name)) return h;
      continue;
    }
    if (!top_) return std::nullopt;
    const dirent* e = ::readdir(top_);
    if (!e) {
      ::closedir(top_);
      top_ = nullptr;
      return std::nullopt;
    }
    if (is_dot(e->d_name) || !is_dir_entry(top_, e)) continue;
    sub_ = open_subdir(top_, e->d_name);  // one that cannot be opened is skipped
  }
}

CoreResult<ChunkList> list_chunks(const fs::path& data_dir) {
  DIR* top = ::opendir(data_dir.c_str());
  if (!top) return core_fail(os_error(errno));
  return ChunkList(top, data_dir);
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

}  // namespace

bool holds_chunk_files(const fs::path& data_dir) {
  DirPtr top(::opendir(data_dir.c_str()));
  if (!top) return errno != ENOENT;
  while (const dirent* e = ::readdir(top.get())) {
    if (is_dot(e->d_name)) continue;
    if (!is_dir_entry(top.get(), e)) return true;
    DirPtr sub(open_subdir(top.get(), e->d_name));
    if (!sub) return true;
    while (const dirent* f = ::readdir(sub.get())) {
      if (!is_dot(f->d_name) && !chunk_files_detail::is_own_temp_name(f->d_name)) return true;
    }
  }
  return false;
}

void make_chunk_folders(const fs::path& data_dir) {
  UniqueFd top(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return;
  // Named by the same hex form as the chunk files they hold: the first byte of the hash.
  for (int i = 0; i < 256; ++i) {
    const auto byte = static_cast<std::uint8_t>(i);
    (void)::mkdirat(top.get(), blake3::to_hex(std::span<const std::uint8_t>(&byte, 1)).c_str(),
                    PRIVATE_DIR_MODE);
  }
}

void remove_temp_chunk_files(const fs::path& data_dir) {
  DirPtr top(::opendir(data_dir.c_str()));
  if (!top) return;
  while (const dirent* e = ::readdir(top.get())) {
    if (is_dot(e->d_name) || !is_dir_entry(top.get(), e)) continue;
    DirPtr sub(open_subdir(top.get(), e->d_name));
    if (!sub) continue;
    const int dir = ::dirfd(sub.get());
    while (const dirent* f = ::readdir(sub.get())) {
      if (!chunk_files_detail::is_own_temp_name(f->d_name)) continue;
      struct stat st {};
      if (::fstatat(dir, f->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        ::unlinkat(dir, f->d_name, 0);
    }
  }
}

namespace {

// One walk for both figures: the count fails at the first subfolder that cannot be opened, while
// the bytes go on with the rest.
struct FolderWalk {
  std::uint64_t count = 0, bytes = 0;
  int count_error = 0;
};

CoreResult<FolderWalk> walk_chunk_folder(const fs::path& data_dir, bool sizes) {
  DirPtr top(::opendir(data_dir.c_str()));
  if (!top) return core_fail(os_error(errno));
  FolderWalk w;
  while (const dirent* e = ::readdir(top.get())) {
    if (is_dot(e->d_name) || !is_dir_entry(top.get(), e)) continue;
    DirPtr sub(open_subdir(top.get(), e->d_name));
    if (!sub) {
      if (w.count_error == 0) w.count_error = errno;
      if (!sizes) break;
      continue;
    }
    while (const dirent* f = ::readdir(sub.get())) {
      if (is_dot(f->d_name) || chunk_files_detail::is_temp_name(f->d_name)) continue;
      ++w.count;
      struct stat st {};
      if (sizes && ::fstatat(::dirfd(sub.get()), f->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        w.bytes += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return w;
}

}  // namespace

CoreResult<std::uint64_t> count_chunks(const fs::path& data_dir) {
  auto w = walk_chunk_folder(data_dir, false);
  if (!w) return core_fail(std::move(w.error()));
  if (w->count_error != 0) return core_fail(os_error(w->count_error));
  return w->count;
}

ChunkUsage chunk_folder_usage(const fs::path& data_dir) {
  auto w = walk_chunk_folder(data_dir, true);
  if (!w) return {};
  return ChunkUsage{w->count_error != 0 ? 0 : w->count, w->bytes};
}

}  // namespace vesko::core
