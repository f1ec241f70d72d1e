#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <optional>
#include <vector>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/password.hpp"
#include "cli/restore_path.hpp"
#include "cli/text.hpp"
#include "vesko-core/config.hpp"
#include "vesko-core/format_size.hpp"
#include "vesko-core/fs.hpp"
#include "vesko-core/store.hpp"

namespace vesko::cli {
namespace {

using core::CoreError;

struct RestoreCounters {
  std::atomic<std::uint64_t> restored{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> failed{0};
};

struct WorkerContext {
  const DirFd& target;
  const core::Store& store;
  const core::MasterKey& master_key;
  RestoreCounters& counters;
};

// A path as the result line shows it: NUL bytes cannot reach a terminal as they are.
std::string shown(std::string_view path) {
  std::string out;
  for (char c : path) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return out;
}

// Loads the entry's chunks a window at a time (decoded in parallel) and streams them into the
// writer. The file is opened only once the first window has loaded, so an entry whose first
// chunks fail creates nothing.
std::optional<std::string> restore_content(const core::FileEntry& entry, const WorkerContext& ctx) {
  const std::size_t window = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  InsideWriter writer;
  bool opened = false;
  std::vector<std::optional<core::CoreResult<std::vector<std::uint8_t>>>> loaded;
  std::size_t next = 0;
  do {
    const std::size_t n = std::min(window, entry.chunks.size() - next);
    loaded.assign(n, std::nullopt);
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
        loaded[i].emplace(core::load_chunk(ctx.store, entry.chunks[next + i].hash, ctx.master_key));
      });
    });
    for (auto& r : loaded) {
      if (!*r) return r->error().display();
    }
    if (!opened) {
      if (const int err = writer.open(ctx.target, entry.path))
        return CoreError(core::IoError::from_errno(err)).display();
      opened = true;
    }
    for (auto& r : loaded) {
      if (const int err = writer.write(**r)) return CoreError(core::IoError::from_errno(err)).display();
    }
    next += n;
  } while (next < entry.chunks.size());
  if (const int err = writer.commit()) return CoreError(core::IoError::from_errno(err)).display();
  return std::nullopt;
}

void restore_entry(const core::FileEntry& entry, const WorkerContext& ctx) {
  std::optional<std::string> failure = unsafe_path_reason(entry.path);
  if (!failure) failure = restore_content(entry, ctx);
  if (failure) {
    ctx.counters.failed.fetch_add(1);
    outf("  \u2717 {} ({})\n", shown(entry.path), *failure);
    return;
  }
  outf("  \u2713 {}\n", entry.path);
  ctx.counters.restored.fetch_add(1);
  ctx.counters.bytes.fetch_add(entry.size);
}

}  // namespace

CommandResult run_restore(Runtime&, const std::filesystem::path& path, const std::optional<std::string>&) {
  auto config = core::Config::load();
  if (!config) return fail("Not initialized. Run 'vesko init' first.");
  auto key = unlock_master_key();
  if (!key) return tl::unexpected(std::move(key.error()));
  auto store = core::Store::open();
  if (!store) return tl::unexpected(from_core_error(store.error()));
  auto entries = store->list_files();
  if (!entries) return tl::unexpected(from_core_error(entries.error()));
  if (entries->empty()) {
    outf("No files backed up yet.\n");
    return {};
  }
  outf("Restoring {} files to: {}\n\n", entries->size(), lossy_utf8(path.string()));
  if (auto made = core::create_dir_all(path); !made) return tl::unexpected(from_io_error(made.error()));
  DirFd target;
  if (const int err = open_target(path.string(), target)) return fail(os_error_text(err));

  RestoreCounters counters;
  const WorkerContext ctx{target, *store, *key, counters};
  tbb::parallel_for(std::size_t{0}, entries->size(), [&](std::size_t i) { restore_entry((*entries)[i], ctx); },
                    tbb::simple_partitioner());

  outf("\n\u2713 Restored {} files ({})\n", counters.restored.load(), core::format_size(counters.bytes.load()));
  if (const auto failed = counters.failed.load(); failed != 0) outf("\u2717 Failed: {} files\n", failed);
  return {};
}

}  // namespace vesko::cli
