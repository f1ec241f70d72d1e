#include "cli/backup_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <memory>
#include <optional>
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

bool present(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

tl::expected<BackupFileStats, CoreError> backup_file(const core::Store& store,
                                                     const core::MasterKey& master_key,
                                                     const std::filesystem::path& file,
                                                     std::string_view recorded_path) {
  core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tl::unexpected(CoreError(core::last_os_error()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(CoreError(core::last_os_error()));
  if (S_ISDIR(st.st_mode)) return tl::unexpected(CoreError(core::IoError::from_errno(EISDIR)));

  core::FileEntry entry;
  entry.path = lossy_utf8(recorded_path);
  entry.modified = modified_seconds(st);

  const std::size_t window_chunks = static_cast<std::size_t>(
      std::max(1, std::min<int>(tbb::this_task_arena::max_concurrency(),
                                static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))));
  // A whole number of chunks, no more than the file needs by its size (at least one, since
  // some files report size 0 and still have content). Left uninitialised: read() fills it.
  const std::uint64_t size_chunks =
      (static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)) + core::CHUNK_SIZE - 1) / core::CHUNK_SIZE;
  const std::size_t window_len =
      std::clamp<std::uint64_t>(size_chunks, 1, window_chunks) * core::CHUNK_SIZE;
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[window_len]);
  const std::span<std::uint8_t> window(buffer.get(), window_len);
  std::vector<std::optional<core::CoreResult<core::EncodedChunk>>> encoded;
  std::uint64_t new_chunks = 0;
  core::DurabilityBarrier barrier;

  for (;;) {
    auto got = read_up_to(fd.get(), window);
    if (!got) return tl::unexpected(std::move(got.error()));
    if (*got == 0) break;
    entry.size += *got;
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
    // Chunk files to write: absent ones, each hash once even if the window repeats it. A
    // present one may still wait for another writer's folder sync, so its folders join the
    // barrier too.
    std::vector<std::size_t> to_write;
    for (std::size_t i = 0; i < n; ++i) {
      auto& r = *encoded[i];
      if (!r) return tl::unexpected(std::move(r.error()));
      entry.chunks.push_back(core::ChunkRef{r->hash, static_cast<std::uint32_t>(r->blob.size()), {}});
      bool repeat = false;
      for (std::size_t j : to_write) repeat = repeat || (*encoded[j])->hash == r->hash;
      if (repeat) continue;
      const auto path = core::chunk_path(store.data_dir(), r->hash);
      if (present(path)) {
        barrier.add(path.parent_path());
        barrier.add(store.data_dir());
      } else {
        to_write.push_back(i);
      }
    }
    std::vector<std::optional<CoreError>> failures(to_write.size());
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::size_t{0}, to_write.size(), [&](std::size_t k) {
        const auto& c = **encoded[to_write[k]];
        if (auto w = core::write_chunk_file(core::chunk_path(store.data_dir(), c.hash), c.blob, barrier); !w)
          failures[k].emplace(std::move(w.error()));
      });
    });
    for (auto& f : failures) {
      if (f) return tl::unexpected(std::move(*f));
    }
    new_chunks += to_write.size();
    if (*got < window.size()) break;
  }

  // The entry must never name a chunk that a power cut could take back.
  if (auto s = barrier.sync(); !s) return tl::unexpected(std::move(s.error()));
  if (auto put = store.put_file(entry); !put) return tl::unexpected(std::move(put.error()));
  LOG_DEBUG("vesko::cli::backup", "Backed up {} \u2192 {} bytes, {} chunks ({} new)", entry.path, entry.size,
            entry.chunks.size(), new_chunks);
  return BackupFileStats{entry.size, entry.chunks.size(), new_chunks};
}

}  // namespace vesko::cli
