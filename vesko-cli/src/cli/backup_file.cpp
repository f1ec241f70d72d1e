#include "cli/backup_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "cli/text.hpp"
#include "logging/log.hpp"
#include "vesko-core/chunk.hpp"
#include "vesko-core/chunk_files.hpp"
#include "vesko-core/fs.hpp"

namespace vesko::cli {
namespace {

using core::CoreError;

std::uint64_t modified_seconds(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000L) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// Fills `buf` from the file; returns how much was read (short only at the end of the file).
tl::expected<std::size_t, CoreError> read_up_to(int fd, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(CoreError(core::last_os_error()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// What storing one entry weighs in the commit queue, next to the bytes of a staged chunk.
constexpr std::size_t FINISH_WEIGHT = 4096;

// One file between its reading and its entry: shared by the reader and the commit threads that
// publish its staged chunks. The last of them to finish stores the entry.
class FileCommit {
 public:
  FileCommit(const core::Store& store, core::FileEntry entry, std::function<void(BackupFileResult)> done)
      : store_(store), entry_(std::move(entry)), done_(std::move(done)) {}

  core::FileEntry& entry() { return entry_; }
  core::DurabilityBarrier& barrier() { return barrier_; }

  void fail(CoreError e) {
    std::lock_guard lock(mu_);
    if (!error_) error_.emplace(std::move(e));
  }
  bool failed() {
    std::lock_guard lock(mu_);
    return error_.has_value();
  }

  // Hands one staged chunk to the commit threads.
  static void publish(const std::shared_ptr<FileCommit>& self, CommitThreads& commit, core::StagedChunk chunk,
                      std::size_t bytes) {
    self->outstanding_.fetch_add(1);
    auto staged = std::make_shared<core::StagedChunk>(std::move(chunk));
    commit.push(
        [self, staged] {
          if (auto p = staged->publish(self->barrier_); !p) self->fail(std::move(p.error()));
          if (self->outstanding_.fetch_sub(1) == 1) self->finish();
        },
        bytes);
  }

  // The reader is done with the file. The entry is stored on a commit thread, since it waits
  // on the disk.
  static void reader_done(const std::shared_ptr<FileCommit>& self, CommitThreads& commit, std::uint64_t new_chunks) {
    self->new_chunks_ = new_chunks;
    if (self->outstanding_.fetch_sub(1) == 1) commit.push([self] { self->finish(); }, FINISH_WEIGHT);
  }

 private:
  void finish() {
    if (error_) return done_(tl::unexpected(std::move(*error_)));
    // The entry must never name a chunk that a power cut could take back.
    if (auto s = barrier_.sync(); !s) return done_(tl::unexpected(std::move(s.error())));
    if (auto put = store_.put_file(entry_); !put) return done_(tl::unexpected(std::move(put.error())));
    LOG_DEBUG("vesko::cli::backup", "Backed up {} \u2192 {} bytes, {} chunks ({} new)", shown_text(entry_.path), entry_.size,
              entry_.chunks.size(), new_chunks_);
    done_(BackupFileStats{entry_.size, entry_.chunks.size(), new_chunks_});
  }

  const core::Store& store_;
  core::FileEntry entry_;
  std::function<void(BackupFileResult)> done_;
  core::DurabilityBarrier barrier_;
  std::atomic<std::size_t> outstanding_{1};  // chunks being published, and the reader
  std::uint64_t new_chunks_ = 0;             // set by the reader before its release
  std::mutex mu_;
  std::optional<CoreError> error_;
};

std::size_t cores() {
  return static_cast<std::size_t>(
      std::max(1, std::min<int>(tbb::this_task_arena::max_concurrency(),
                                static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))));
}

// Files of more than one chunk being read right now. Their windows share the cores: while many
// run at once, each encodes its own chunks and a wide window would only hold memory; as they
// finish, the windows of the rest widen so that idle cores can take their chunks.
std::atomic<std::size_t> reading_large{0};

class ReadingLarge {
 public:
  explicit ReadingLarge(bool large) : large_(large) {
    if (large_) reading_large.fetch_add(1);
  }
  ~ReadingLarge() {
    if (large_) reading_large.fetch_sub(1);
  }
  ReadingLarge(const ReadingLarge&) = delete;
  ReadingLarge& operator=(const ReadingLarge&) = delete;

  // How many chunks the next window takes.
  std::size_t window() const {
    const std::size_t sharing = large_ ? std::max<std::size_t>(1, reading_large.load()) : 1;
    return std::max<std::size_t>(1, cores() / sharing);
  }

 private:
  bool large_;
};

// The read window, kept per thread from one file to the next so that its pages are faulted in
// once. A thread reads one file at a time: while it waits inside a file it only encodes that
// file's chunks (the waits are isolated).
std::span<std::uint8_t> window_buffer(std::size_t len) {
  thread_local std::unique_ptr<std::uint8_t[]> buf;
  thread_local std::size_t cap = 0;
  if (cap < len) {
    buf.reset();
    buf.reset(new std::uint8_t[len]);
    cap = len;
  }
  return {buf.get(), len};
}

}  // namespace

void backup_file_async(const core::Store& store, const core::MasterKey& master_key, const std::filesystem::path& file,
                       std::string_view recorded_path, CommitThreads& commit,
                       std::function<void(BackupFileResult)> done) {
  // What stands at the path now may not be what the walk saw: a link is never followed (it could
  // lead to a secret or a device) and nothing but a regular file is read (a pipe would block for
  // ever). The size found now bounds the read, so a file that keeps growing cannot either.
  core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return done(tl::unexpected(CoreError(core::last_os_error())));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return done(tl::unexpected(CoreError(core::last_os_error())));
  if (!S_ISREG(st.st_mode))
    return done(tl::unexpected(CoreError(core::IoError::custom(core::IoErrorKind::InvalidInput, "not a regular file"))));
  std::uint64_t unread = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));

  core::FileEntry initial;
  initial.path = lossy_utf8(recorded_path);
  initial.modified = modified_seconds(st);
  auto job = std::make_shared<FileCommit>(store, std::move(initial), std::move(done));
  core::FileEntry& entry = job->entry();

  // Windows are whole numbers of chunks, no more than the file still needs by its size.
  const std::uint64_t size_chunks = (unread + core::CHUNK_SIZE - 1) / core::CHUNK_SIZE;
  const ReadingLarge reading(size_chunks > 1);
  std::vector<std::optional<core::CoreResult<core::EncodedChunk>>> encoded;
  std::vector<std::optional<core::CoreResult<std::optional<core::StagedChunk>>>> staged;
  std::set<core::ChunkHash> seen;  // a chunk the file repeats is written and counted once
  std::uint64_t new_chunks = 0;

  while (!job->failed() && unread > 0) {
    const std::size_t chunks_left = size_chunks > entry.chunks.size() ? size_chunks - entry.chunks.size() : 1;
    const std::span<std::uint8_t> window = window_buffer(
        std::min<std::uint64_t>(std::min<std::uint64_t>(chunks_left, reading.window()) * core::CHUNK_SIZE, unread));
    auto got = read_up_to(fd.get(), window);
    if (!got) {
      job->fail(std::move(got.error()));
      break;
    }
    if (*got == 0) break;
    entry.size += *got;
    unread -= *got;
    const std::size_t n = (*got + core::CHUNK_SIZE - 1) / core::CHUNK_SIZE;
    encoded.assign(n, std::nullopt);
    // Isolated so that a thread waiting here only helps with this file's chunks and never
    // starts another file (which would hold another window in memory).
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
        const std::size_t begin = i * core::CHUNK_SIZE;
        const std::size_t len = std::min(core::CHUNK_SIZE, *got - begin);
        encoded[i].emplace(core::encode_chunk(window.subspan(begin, len), master_key));
      });
    });
    std::vector<std::size_t> to_stage;
    for (std::size_t i = 0; i < n; ++i) {
      auto& r = *encoded[i];
      if (!r) {
        job->fail(std::move(r.error()));
        break;
      }
      entry.chunks.push_back(core::ChunkRef{r->hash, static_cast<std::uint32_t>(r->blob.size()), {}});
      if (seen.insert(r->hash).second) to_stage.push_back(i);
    }
    if (job->failed()) break;
    staged.clear();
    staged.resize(to_stage.size());
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::size_t{0}, to_stage.size(), [&](std::size_t k) {
        const auto& c = **encoded[to_stage[k]];
        staged[k].emplace(core::stage_chunk_file(core::chunk_path(store.data_dir(), c.hash), c.blob, job->barrier()));
      });
    });
    for (std::size_t k = 0; k < staged.size(); ++k) {
      auto& s = *staged[k];
      if (!s) {
        job->fail(std::move(s.error()));
        continue;
      }
      if (!*s) continue;  // present already
      ++new_chunks;
      FileCommit::publish(job, commit, std::move(**s), (*encoded[to_stage[k]])->blob.size());
    }
    staged.clear();
    if (*got < window.size()) break;
  }
  encoded.clear();
  FileCommit::reader_done(job, commit, new_chunks);
}

BackupFileResult backup_file(const core::Store& store, const core::MasterKey& master_key,
                             const std::filesystem::path& file, std::string_view recorded_path) {
  std::optional<BackupFileResult> result;
  {
    CommitThreads commit(CommitThreads::default_threads(), COMMIT_BACKLOG);
    backup_file_async(store, master_key, file, recorded_path, commit,
                      [&](BackupFileResult r) { result.emplace(std::move(r)); });
    commit.drain();
  }
  return std::move(*result);
}

}  // namespace vesko::cli
