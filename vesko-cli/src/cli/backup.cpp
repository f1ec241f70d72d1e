#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <future>
#include <optional>
#include <vector>

#include "base/interrupt.hpp"
#include "cli/commands.hpp"
#include "cli/node.hpp"
#include "cli/output.hpp"
#include "cli/text.hpp"
#include "cli/walk.hpp"
#include "cli/walked_files.hpp"
#include "logging/log.hpp"
#include "vesko-core/config.hpp"
#include "vesko-core/format_size.hpp"
#include "vesko-core/home.hpp"
#include "vesko-core/ingest.hpp"
#include "vesko-core/store.hpp"
#include "vesko-core/threads.hpp"

namespace vesko::cli {
namespace {

constexpr std::uint64_t MAX_FILE_SIZE = 104857600;
constexpr std::uint64_t PROGRESS_EVERY = 100;
constexpr const char* kTarget = "vesko::cli::backup";

// Shared by every worker of one folder backup; sequentially consistent, never locked.
struct BackupCounters {
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> chunks{0};
  std::atomic<std::uint64_t> new_chunks{0};
  std::atomic<std::uint64_t> skipped_large{0};
  std::atomic<std::uint64_t> failed{0};  // files and folders that could not be backed up
};

// Entries are keyed by the canonical absolute path without its leading "/", as archivers do, so
// that files of one name in different folders never share a key.
std::string recorded_path_of(const std::string& canonical) {
  return canonical.starts_with('/') ? canonical.substr(1) : canonical;
}

// A folder's files and problems in walk order, with what stat said of the files then, and the
// folder as the walk opened it, which the files are opened from.
struct FolderListing {
  WalkedFiles files;
  std::vector<WalkItem> problems;
  base::UniqueFd folder;
};

// Walks the folder and looks up the files' states: their sizes order the work (largest first),
// and a file found as the last backup recorded it is not read again. They are looked up on every
// core, since a tree of many small files costs a while in these lookups alone. Runs while the key
// is being derived, so it reports nothing itself; it gives up early once `cancel` is set.
FolderListing list_folder(const std::string& folder, const core::Config& config,
                          const std::string& home, const std::atomic<bool>& cancel) {
  FolderListing listing;
  BackupWalk walk(folder, config.exclude_patterns, home);
  while (!cancel.load(std::memory_order_relaxed)) {
    auto item = backup_walk_next(walk);
    if (!item) break;
    if (item->problem) {
      listing.problems.push_back(std::move(*item));
    } else {
      listing.files.add(item->path);
    }
  }
  if (walk.root_fd() >= 0)
    listing.folder = base::UniqueFd(::fcntl(walk.root_fd(), F_DUPFD_CLOEXEC, 0));
  if (cancel.load(std::memory_order_relaxed)) return listing;
  const core::ThreadBudget budget = core::ThreadBudget::for_this_process();
  core::run_parallel(budget, listing.files.size(), [&](std::size_t i) {
    thread_local std::string path;
    listing.files.path_into(i, path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      listing.files.set_state(i, core::FileState::of(st));
  });
  return listing;
}

// The walked files as the backup takes them, each item made when a worker starts on it.
class WalkedItems final : public core::IngestList {
 public:
  explicit WalkedItems(const WalkedFiles& files) : files_(files) {}
  std::size_t size() const override { return files_.size(); }
  std::uint64_t size_hint(std::size_t i) const override {
    const auto state = files_.state(i);
    return state ? state->size : 0;
  }
  core::IngestItem item(std::size_t i) const override {
    std::string path = files_.path(i);
    std::string recorded = recorded_path_of(path);
    const auto state = files_.state(i);
    return core::IngestItem{std::move(path), std::move(recorded), state ? state->size : 0, state};
  }

 private:
  const WalkedFiles& files_;
};

CommandResult backup_folder(const std::string& folder, FolderListing listing,
                            const core::MasterKey& key, const core::Store& store) {
  outf("Backing up: {}\n", shown_text(folder));
  BackupCounters counters;
  const core::ThreadBudget budget = core::ThreadBudget::for_this_process();
  for (const WalkItem& item : listing.problems) {
    LOG_WARN(kTarget, "Failed to backup {}: {}", shown_text(item.path), *item.problem);
    counters.failed.fetch_add(1);
  }
  WalkedFiles& files = listing.files;
  files.keep_if([&](std::size_t i) {
    const auto state = files.state(i);
    if (!state || state->size <= MAX_FILE_SIZE) return true;
    LOG_INFO(kTarget, "Skipping large file (>{:.1f} MB): {}",
             static_cast<double>(MAX_FILE_SIZE) / (1024.0 * 1024.0), shown_text(files.path(i)));
    counters.skipped_large.fetch_add(1);
    return false;
  });
  const core::IngestFrom from{listing.folder.get(), folder == "/" ? 1 : folder.size() + 1};
  // Each outcome arrives once the file's chunks and entry are durable.
  core::backup_files(
      store, key, WalkedItems(files), budget,
      [&](std::size_t i, core::BackupFileResult stats) {
        // Cut short by a stop: the closing line tells.
        if (!stats && core::is_interruption(stats.error())) return;
        if (!stats) {
          LOG_WARN(kTarget, "Failed to backup {}: {}", shown_text(files.path(i)),
                   stats.error().display());
          counters.failed.fetch_add(1);
          return;
        }
        const std::uint64_t n = counters.files.fetch_add(1) + 1;
        counters.bytes.fetch_add(stats->bytes);
        counters.chunks.fetch_add(stats->chunks);
        counters.new_chunks.fetch_add(stats->new_chunks);
        if (n % PROGRESS_EVERY == 0) errf("  {} files processed...\n", n);
      },
      from);

  if (const int signal_number = base::interrupt_signal())
    return tl::unexpected(
        interrupted(signal_number, fmt::format("{} files backed up", counters.files.load())));
  const std::uint64_t chunks = counters.chunks.load(), fresh = counters.new_chunks.load();
  outf("\n  {} files, {} total\n", counters.files.load(), core::format_size(counters.bytes.load()));
  outf("  {} chunks ({} new, {} deduplicated)\n", chunks, fresh,
       chunks > fresh ? chunks - fresh : 0);
  if (const auto skipped = counters.skipped_large.load(); skipped != 0)
    outf("  {} large files skipped (>100MB)\n", skipped);
  if (const auto failed = counters.failed.load(); failed != 0)
    return fail(fmt::format("{} files could not be backed up", failed));
  return {};
}

}  // namespace

CommandResult run_backup(Node& node, const Args& args) {
  const std::filesystem::path path(args["path"]);
  const core::Config& config = node.config();

  // A folder is walked while the key is derived, which takes a tenth of a second on one core;
  // what the walk finds is reported in the order it always was, after the unlock.
  char resolved[PATH_MAX];
  const bool resolved_ok = ::realpath(path.c_str(), resolved) != nullptr;
  const int resolve_error = errno;
  const std::string canonical = resolved_ok ? resolved : "";
  struct stat st {};
  const bool known = resolved_ok && ::stat(canonical.c_str(), &st) == 0;
  const bool folder = known && S_ISDIR(st.st_mode);
  std::atomic<bool> cancel{false};
  std::future<FolderListing> listing;
  if (folder) {
    // The store itself stays out of its own backup.
    char home[PATH_MAX];
    const std::string home_path = ::realpath(core::home_dir().c_str(), home) != nullptr ? home : "";
    listing = std::async(std::launch::async, [&, home_path] {
      return list_folder(canonical, config, home_path, cancel);
    });
  }
  struct CancelOnExit {
    std::atomic<bool>& cancel;
    ~CancelOnExit() { cancel.store(true, std::memory_order_relaxed); }
  } cancel_on_exit{cancel};  // declared after the future: its wait, on an early return, is short

  if (auto unlocked = node.unlock(); !unlocked) return unlocked;
  if (auto opened = node.open_store(); !opened) return opened;
  const core::MasterKey& key = node.key();
  const core::Store& store = node.store();

  // From here on a stop request ends the command in order, with what was stored kept.
  const base::InterruptScope interrupts;
  if (!resolved_ok)
    return fail("Cannot back up " + shown_text(path.native()) + ": " +
                os_error_text(resolve_error));
  if (known && S_ISREG(st.st_mode)) {
    if (!is_valid_utf8(canonical))
      return fail("Cannot back up " + shown_text(canonical) + ": the name is not valid UTF-8");
    const std::filesystem::path p(canonical);
    if (auto r = core::backup_file(store, key, p, recorded_path_of(canonical)); !r) {
      if (core::is_interruption(r.error()))
        return tl::unexpected(interrupted(base::interrupt_signal(), "0 files backed up"));
      return tl::unexpected(from_core_error(r.error()));
    }
  } else if (folder) {
    if (auto r = backup_folder(canonical, listing.get(), key, store); !r) return r;
  } else {
    return fail("Path does not exist: " + shown_text(canonical));
  }
  outf("\n\u2713 Backup complete\n");
  return {};
}

}  // namespace vesko::cli
