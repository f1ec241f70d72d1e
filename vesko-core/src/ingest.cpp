#include "vesko-core/ingest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/full_io.hpp"
#include "base/interrupt.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "logging/log.hpp"
#include "vesko-core/chunk.hpp"
#include "vesko-core/entry_origin.hpp"
#include "vesko-core/fs.hpp"

namespace vesko::core {

using base::UniqueFd;

namespace {

// How far the readers may run ahead of the disk, in bytes of chunks handed to the committer and
// not yet synced into place. Staged chunks hold no descriptors and little memory, so this only
// bounds what a crash would leave behind as temporary files (with the windows being read); it is
// deep enough that the readers do not wait while the committer syncs a group.
constexpr std::size_t kStagedBacklog = std::size_t{256} << 20;
// What each file handed over complete weighs in that backlog besides its chunks: the memory it
// holds until its entry is stored (its entry, the paths of its chunks and folders). It bounds the
// files in flight, so that a tree of many tiny files, which the readers get through far faster
// than the disk commits them, is not held in memory whole.
constexpr std::size_t kFileWeight = std::size_t{64} << 10;

std::uint64_t modified_seconds(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000L)
    return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// Fills `buf` from the file; returns how much was read (short only at the end of the file).
CoreResult<std::size_t> read_up_to(int fd, std::span<std::uint8_t> buf) {
  auto n = base::read_full(fd, buf);
  if (!n) return core_fail(CoreError(std::move(n.error())));
  return *n;
}

// Runs body(i) for i < n: inline for one, else spread over idle workers. Isolated, so that a
// worker waiting here only helps with these and never starts another file (which would hold
// another window in memory).
template <class F>
void for_each_chunk(std::size_t n, const F& body) {
  if (n == 1) return body(0);
  tbb::this_task_arena::isolate([&] { tbb::parallel_for(std::size_t{0}, n, body); });
}

// One file between its reading and its commit: its entry, and the folders its entry relies on.
// The reader fills it; the committer publishes its chunks as they are handed over and stores the
// entry once the reader is done.
class FileJob {
 public:
  explicit FileJob(std::size_t item) : item_(item) {}

  std::size_t item() const { return item_; }
  FileEntry& entry() { return entry_; }
  DurabilityBarrier& barrier() { return barrier_; }
  // Chunk files this file's copies created; counted by the committer as they take their names, so
  // a chunk that several files of one run carry is new for one of them only.
  std::uint64_t new_chunks = 0;
  // Set by the reader: the entry was taken as it stands, and nothing is to be stored; or else
  // what it saw of the file it read, to be stored with the entry.
  bool unchanged = false;
  std::optional<FileSeen> seen;

  void fail(CoreError e) {
    std::lock_guard lock(mu_);
    if (!error_) error_.emplace(std::move(e));
  }
  bool failed() {
    std::lock_guard lock(mu_);
    return error_.has_value();
  }
  std::optional<CoreError> take_error() {
    std::lock_guard lock(mu_);
    return std::exchange(error_, std::nullopt);
  }

 private:
  std::size_t item_;
  FileEntry entry_;
  DurabilityBarrier barrier_;
  std::mutex mu_;  // guards error_
  std::optional<CoreError> error_;
};

// Commits on its own thread, in groups: everything handed over while the previous group was being
// committed. A group costs one file system sync for the data of all its new chunks, their moves
// into place, one sync of each folder they entered, and one index flush for the entries of the
// files read to their end; a file's outcome is reported only after that flush. Groups grow with
// the rate at which work arrives, and a lone file waits for no one.
class Committer {
 public:
  Committer(const Store& store, const IngestDone& done)
      : store_(store), done_(done), thread_([this] { run(); }) {}
  ~Committer() { close(); }
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // Staged chunks of `job`, to be published with the next group; `complete` once the reader is
  // done with the file (chunks may then be empty). Waits while the chunks and files handed over
  // and not yet published weigh kStagedBacklog bytes or more (each file kFileWeight), which
  // bounds what a crash leaves as temporary files and the files held in memory; published chunks
  // are never waited for, so this cannot wait on itself.
  void hand_over(std::shared_ptr<FileJob> job, std::vector<StagedChunk> chunks, std::size_t bytes,
                 bool complete) {
    if (complete) bytes += kFileWeight;
    std::unique_lock lock(mu_);
    if (backlog_ != 0 && backlog_ + bytes > kStagedBacklog) {
      ++waiting_room_;
      room_.wait(lock, [&] { return backlog_ == 0 || backlog_ + bytes <= kStagedBacklog; });
      --waiting_room_;
    }
    backlog_ += bytes;
    queue_.push_back(Handed{std::move(job), std::move(chunks), bytes, complete});
    const bool wake = sleeping_;
    lock.unlock();
    if (wake) work_.notify_one();
  }

  // Commits what was handed over, then stops. Every file must have been handed over complete.
  void close() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Handed {
    std::shared_ptr<FileJob> job;
    std::vector<StagedChunk> chunks;
    std::size_t bytes;
    bool complete;
  };

  // While more work is waiting, a published group's entries wait for the next group: the one
  // file system sync that writes the next group's chunk data then also settles the folders this
  // group's moves entered, so a group costs one sync and one index flush.
  void run() {
    std::vector<Handed> waiting;  // published, their entries not yet stored
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty() && !closing_) {
        sleeping_ = true;
        work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        sleeping_ = false;
      }
      if (queue_.empty()) {
        lock.unlock();
        DurabilityBarrier none;
        commit(waiting, none);
        return;
      }
      std::vector<Handed> group;
      group.swap(queue_);
      lock.unlock();
      std::size_t bytes = 0;
      for (const auto& h : group) bytes += h.bytes;
      DurabilityBarrier settled;
      for (auto& h : waiting) {
        if (h.complete) settled.take(h.job->barrier());
      }
      if (auto shared = publish(group, settled); !shared) {
        // The files waiting relied on that sync: what it failed to write is unknown.
        for (auto& h : waiting) h.job->fail(shared.error());
      }
      lock.lock();
      backlog_ -= bytes;
      if (waiting_room_ > 0) room_.notify_all();
      const bool more = !queue_.empty();
      lock.unlock();
      // With nothing else to wait for, this group is stored with the waiting one, after one more
      // sync for its own folders: a lone file waits for no one.
      if (!more) std::move(group.begin(), group.end(), std::back_inserter(waiting));
      commit(waiting, settled);
      waiting.clear();
      if (more) waiting = std::move(group);
      lock.lock();
    }
  }

  // The group's chunks, all synced at once (with the folders in `settled`) and moved into place; a
  // failure is the failure of the files they belong to. Fails only when that shared sync does.
  CoreResult<void> publish(std::vector<Handed>& group, DurabilityBarrier& settled) {
    std::vector<StagedChunk> all;
    std::vector<FileJob*> owner;
    for (auto& h : group) {
      for (auto& c : h.chunks) {
        all.push_back(std::move(c));
        owner.push_back(h.job.get());
      }
      h.chunks.clear();
    }
    if (all.empty()) return {};
    // Each move enters its folders in the barrier of its own file, so that the file's entry
    // waits for them whichever group the move was part of.
    std::vector<DurabilityBarrier*> barriers;
    barriers.reserve(owner.size());
    for (FileJob* f : owner) barriers.push_back(&f->barrier());
    const bool shares = !settled.empty();
    auto placed = StagedChunk::publish_all(all, barriers, &settled);
    CoreResult<void> shared;
    if (shares && !settled.empty()) shared = tl::unexpected(placed.front().error());
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!placed[i]) {
        owner[i]->fail(std::move(placed[i].error()));
      } else if (*placed[i]) {
        ++owner[i]->new_chunks;
      }
    }
    return shared;
  }

  // Stores the entries of the group's complete files once the folders in `barrier` and in theirs
  // are durable, then reports every complete file. An unchanged file's entry is durable already.
  void commit(std::vector<Handed>& group, DurabilityBarrier& barrier) {
    std::vector<std::shared_ptr<FileJob>> files;
    std::vector<std::optional<CoreError>> errors;
    std::vector<FileEntry> entries;
    std::vector<std::optional<FileSeen>> seen;
    for (auto& h : group) {
      if (!h.complete) continue;
      files.push_back(h.job);
      errors.push_back(h.job->take_error());
      if (errors.back() || h.job->unchanged) continue;
      barrier.take(h.job->barrier());
      entries.push_back(std::move(h.job->entry()));
      seen.push_back(h.job->seen);
    }
    if (files.empty()) return;
    CoreResult<void> stored =
        entries.empty() ? CoreResult<void>() : store_.put_files(entries, seen, barrier);
    std::size_t k = 0;
    for (std::size_t f = 0; f < files.size(); ++f) {
      FileJob& job = *files[f];
      if (errors[f]) {
        done_(job.item(), tl::unexpected(std::move(*errors[f])));
        continue;
      }
      const FileEntry& e = job.unchanged ? job.entry() : entries[k++];
      if (!job.unchanged && !stored) {
        done_(job.item(), tl::unexpected(stored.error()));
        continue;
      }
      const BackupFileStats stats{e.size, e.chunks.size(), job.new_chunks};
      LOG_DEBUG("vesko::cli::backup", "Backed up {} \u2192 {} bytes, {} chunks ({} new)", e.path,
                stats.bytes, stats.chunks, stats.new_chunks);
      done_(job.item(), stats);
    }
  }

  const Store& store_;
  const IngestDone& done_;
  std::mutex mu_;  // guards queue_, backlog_, waiting_room_, sleeping_ and closing_
  std::condition_variable work_, room_;
  std::vector<Handed> queue_;
  std::size_t backlog_ = 0;  // weight of the chunks and files handed over and not yet published
  std::size_t waiting_room_ = 0;
  bool sleeping_ = false;
  bool closing_ = false;
  std::thread thread_;
};

// The reading side of one backup: the workers' window buffers and the count of large files being
// read, which shares the cores among their windows.
class Readers {
 public:
  Readers(const Store& store, const MasterKey& key, const ThreadBudget& budget,
          Committer& committer, IngestFrom from)
      : store_(store),
        key_(key),
        proof_key_(key),
        workers_(std::max<std::size_t>(budget.workers, 1)),
        committer_(committer),
        from_(from),
        buffers_(workers_) {}

  void backup(const IngestItem& item, std::size_t index);

 private:
  using EncodedWindow = std::vector<std::optional<CoreResult<EncodedChunk>>>;
  struct OpenFile {
    UniqueFd fd;
    std::uint64_t size = 0;  // as found on opening; bounds the read
  };
  // New chunks of a window, not yet handed to the committer.
  struct FreshChunks {
    std::vector<StagedChunk> chunks;
    std::size_t bytes = 0;
  };

  bool hand_over_if_unchanged(const IngestItem& item, const std::shared_ptr<FileJob>& job);
  CoreResult<OpenFile> open_as_seen_now(const IngestItem& item, FileJob& job) const;
  FreshChunks read_chunks(const std::shared_ptr<FileJob>& job, int fd, std::uint64_t unread);
  void encode_window(std::span<const std::uint8_t> data, EncodedWindow& encoded) const;
  static void record_chunks(FileJob& job, EncodedWindow& encoded, std::set<ChunkHash>& seen,
                            std::vector<std::size_t>& to_stage);
  FreshChunks stage_new_chunks(FileJob& job, const EncodedWindow& encoded,
                               const std::vector<std::size_t>& to_stage) const;
  CoreResult<UniqueFd> open_file(const IngestItem& item) const {
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    const std::string& path = item.file;
    base::IoResult<UniqueFd> fd =
        from_.folder >= 0 && path.size() > from_.prefix
            ? open_below(from_.folder, std::string_view(path).substr(from_.prefix), kFlags)
            : base::IoResult<UniqueFd>(UniqueFd(::open(path.c_str(), kFlags)));
    if (fd && !*fd) fd = tl::unexpected(base::last_os_error());
    if (fd) return std::move(*fd);
    if (const auto code = fd.error().os_code(); code == ELOOP || code == ENOTDIR) {
      return core_fail(
          CoreError(base::IoError::custom(base::IoErrorKind::InvalidInput,
                                          "replaced during the backup by a link or another kind of "
                                          "file; not followed")));
    }
    return core_fail(CoreError(std::move(fd.error())));
  }

  // A worker's read window, kept from one file to the next so that its pages are faulted in once.
  // A worker reads one file at a time, and its arena slot is its own while it does.
  std::span<std::uint8_t> window_buffer(std::size_t len) {
    const int slot = tbb::this_task_arena::current_thread_index();
    auto& b = buffers_[static_cast<std::size_t>(std::max(slot, 0)) % buffers_.size()];
    if (b.size < len) {
      b.data.reset();
      b.data.reset(new std::uint8_t[len]);
      b.size = len;
    }
    return {b.data.get(), len};
  }

  // How many chunks the next window of a file takes. While many large files are read at once each
  // encodes its own chunks and a wide window would only hold memory; as they finish, the windows
  // of the rest widen so that idle cores can take their chunks.
  std::size_t window_chunks(bool large) const {
    const std::size_t sharing =
        large ? std::max<std::size_t>(1, reading_large_.load(std::memory_order_relaxed)) : 1;
    return std::max<std::size_t>(1, workers_ / sharing);
  }

  struct Buffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
  };

  const Store& store_;
  const MasterKey& key_;
  const EntryProofKey proof_key_;
  std::size_t workers_;
  Committer& committer_;
  IngestFrom from_;
  std::vector<Buffer> buffers_;
  std::atomic<std::size_t> reading_large_{0};  // files of more than one chunk being read now
};

void Readers::backup(const IngestItem& item, std::size_t index) {
  auto job = std::make_shared<FileJob>(index);
  FileEntry& entry = job->entry();
  entry.path = base::lossy_utf8(item.recorded_path);
  if (hand_over_if_unchanged(item, job)) return;
  auto opened = open_as_seen_now(item, *job);
  if (!opened) {
    job->fail(std::move(opened.error()));
    return committer_.hand_over(job, {}, 0, true);
  }
  FreshChunks held = read_chunks(job, opened->fd.get(), opened->size);
  if (!job->failed()) add_own_proof(entry, proof_key_);
  committer_.hand_over(job, std::move(held.chunks), held.bytes, true);
}

bool Readers::hand_over_if_unchanged(const IngestItem& item, const std::shared_ptr<FileJob>& job) {
  if (!item.state) return false;
  FileEntry& entry = job->entry();
  auto kept = store_.unchanged_entry(entry.path, *item.state);
  if (!kept) return false;
  entry = std::move(*kept);
  job->unchanged = true;
  committer_.hand_over(job, {}, 0, true);
  return true;
}

// What stands at the path now may not be what the walk saw: a link is never followed (it could
// lead to a secret or a device) and nothing but a regular file is read (a pipe would block for
// ever). The size found now bounds the read, so a file that keeps growing cannot either.
CoreResult<Readers::OpenFile> Readers::open_as_seen_now(const IngestItem& item,
                                                        FileJob& job) const {
  const std::int64_t taken = clock_now_ns();
  auto opened = open_file(item);
  if (!opened) return core_fail(std::move(opened.error()));
  UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core_fail(CoreError(base::last_os_error()));
  if (!S_ISREG(st.st_mode))
    return core_fail(
        CoreError(base::IoError::custom(base::IoErrorKind::InvalidInput, "not a regular file")));
  job.seen = FileSeen{FileState::of(st), taken};
  job.entry().modified = modified_seconds(st);
  return OpenFile{std::move(fd), static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0))};
}

Readers::FreshChunks Readers::read_chunks(const std::shared_ptr<FileJob>& job, int fd,
                                          std::uint64_t unread) {
  FileEntry& entry = job->entry();
  // Windows are whole numbers of chunks, no more than the file still needs by its size.
  const std::uint64_t size_chunks = (unread + CHUNK_SIZE - 1) / CHUNK_SIZE;
  const bool large = size_chunks > 1;
  if (large) {
    reading_large_.fetch_add(1, std::memory_order_relaxed);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  std::vector<std::optional<CoreResult<EncodedChunk>>> encoded;
  std::vector<std::size_t> to_stage;
  std::set<ChunkHash> seen;  // a chunk the file repeats is written and counted once
  FreshChunks held;          // the last window's new chunks, handed over with the file

  while (!job->failed() && unread > 0) {
    if (base::interrupt_signal() != 0) {
      job->fail(interrupted_error());
      break;
    }
    const std::size_t chunks_left =
        size_chunks > entry.chunks.size() ? size_chunks - entry.chunks.size() : 1;
    const std::span<std::uint8_t> window = window_buffer(std::min<std::uint64_t>(
        std::min<std::uint64_t>(chunks_left, window_chunks(large)) * CHUNK_SIZE, unread));
    auto got = read_up_to(fd, window);
    if (!got) {
      job->fail(std::move(got.error()));
      break;
    }
    if (*got == 0) break;
    entry.size += *got;
    unread -= *got;
    encode_window(window.first(*got), encoded);
    record_chunks(*job, encoded, seen, to_stage);
    if (job->failed()) break;
    FreshChunks fresh = stage_new_chunks(*job, encoded, to_stage);
    const bool last = *got < window.size();
    // A window's chunks go to the committer at once, so that a large file's temporary files do
    // not pile up until its end.
    if (!fresh.chunks.empty() && !last)
      committer_.hand_over(job, std::move(fresh.chunks), fresh.bytes, false);
    if (last) {
      held = std::move(fresh);
      break;
    }
  }
  if (large) reading_large_.fetch_sub(1, std::memory_order_relaxed);
  return held;
}

void Readers::encode_window(std::span<const std::uint8_t> data, EncodedWindow& encoded) const {
  const std::size_t n = (data.size() + CHUNK_SIZE - 1) / CHUNK_SIZE;
  encoded.assign(n, std::nullopt);
  for_each_chunk(n, [&](std::size_t i) {
    const std::size_t begin = i * CHUNK_SIZE;
    encoded[i].emplace(
        encode_chunk(data.subspan(begin, std::min(CHUNK_SIZE, data.size() - begin)), key_));
  });
}

void Readers::record_chunks(FileJob& job, EncodedWindow& encoded, std::set<ChunkHash>& seen,
                            std::vector<std::size_t>& to_stage) {
  to_stage.clear();
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    auto& r = *encoded[i];
    if (!r) {
      job.fail(std::move(r.error()));
      break;
    }
    job.entry().chunks.push_back(ChunkRef{r->hash, static_cast<std::uint32_t>(r->blob.size()), {}});
    if (seen.insert(r->hash).second) to_stage.push_back(i);
  }
}

Readers::FreshChunks Readers::stage_new_chunks(FileJob& job, const EncodedWindow& encoded,
                                               const std::vector<std::size_t>& to_stage) const {
  std::vector<std::optional<CoreResult<std::optional<StagedChunk>>>> staged(to_stage.size());
  if (!to_stage.empty()) {
    for_each_chunk(to_stage.size(), [&](std::size_t k) {
      const auto& c = **encoded[to_stage[k]];
      staged[k].emplace(store_.stage_chunk(c.hash, c.blob, job.barrier()));
    });
  }
  FreshChunks fresh;
  for (std::size_t k = 0; k < staged.size(); ++k) {
    auto& s = *staged[k];
    if (!s) {
      job.fail(std::move(s.error()));
      continue;
    }
    if (!*s) continue;  // present already
    fresh.bytes += (*encoded[to_stage[k]])->blob.size();
    fresh.chunks.push_back(std::move(**s));
  }
  return fresh;
}

}  // namespace

void backup_files(const Store& store, const MasterKey& master_key, const IngestList& items,
                  const ThreadBudget& budget, const IngestDone& done, IngestFrom from) {
  if (items.size() > 1) store.make_chunk_folders();
  Committer committer(store, done);
  Readers readers(store, master_key, budget, committer, from);

  // Largest first, taken in that order by whichever worker is free, so that the run ends on small
  // files rather than on one large file that a few cores grind through while the others idle.
  // One worker takes from the small end instead: small files cost disk waits more than CPU, and
  // started early those waits overlap the encoding of the large ones. Every worker stays in its
  // loop until the list is used up; after that it helps with the chunks of the files still
  // being read.
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return items.size_hint(a) > items.size_hint(b);
  });
  std::mutex take_mu;  // guards lo and hi
  std::size_t lo = 0, hi = order.size();
  const auto take = [&](bool small) -> std::optional<std::size_t> {
    std::lock_guard lock(take_mu);
    if (lo == hi || base::interrupt_signal() != 0) return std::nullopt;
    return order[small ? --hi : lo++];
  };
  const std::size_t workers =
      std::min(std::max<std::size_t>(budget.workers, 1), std::max<std::size_t>(items.size(), 1));
  run_parallel(budget, workers, [&](std::size_t w) {
    const bool small = w == 0 && workers > 1;
    while (auto i = take(small)) readers.backup(items.item(*i), *i);
  });
  committer.close();
}

void backup_files(const Store& store, const MasterKey& master_key,
                  std::span<const IngestItem> items, const ThreadBudget& budget,
                  const IngestDone& done, IngestFrom from) {
  class Whole final : public IngestList {
   public:
    explicit Whole(std::span<const IngestItem> items) : items_(items) {}
    std::size_t size() const override { return items_.size(); }
    std::uint64_t size_hint(std::size_t i) const override { return items_[i].size_hint; }
    IngestItem item(std::size_t i) const override { return items_[i]; }

   private:
    std::span<const IngestItem> items_;
  };
  backup_files(store, master_key, Whole(items), budget, done, from);
}

BackupFileResult backup_file(const Store& store, const MasterKey& master_key,
                             const std::filesystem::path& file, std::string_view recorded_path,
                             const ThreadBudget& budget) {
  const IngestItem item{file.native(), std::string(recorded_path), 0};
  std::optional<BackupFileResult> result;
  backup_files(store, master_key, std::span<const IngestItem>(&item, 1), budget,
               [&](std::size_t, BackupFileResult r) { result.emplace(std::move(r)); });
  if (!result) return core_fail(interrupted_error());  // stopped before it began
  return std::move(*result);
}

}  // namespace vesko::core
