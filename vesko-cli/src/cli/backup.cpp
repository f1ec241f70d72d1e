#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "cli/commands.hpp"
#include "cli/node_config.hpp"
#include "cli/output.hpp"
#include "cli/password.hpp"
#include "cli/text.hpp"
#include "cli/walk.hpp"
#include "logging/log.hpp"
#include "vesko-core/config.hpp"
#include "vesko-core/format_size.hpp"
#include "vesko-core/home.hpp"
#include "vesko-core/ingest.hpp"
#include "vesko-core/threads.hpp"
#include "vesko-core/store.hpp"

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

// The number of files and folders that could not be backed up.
std::uint64_t backup_folder(const std::string& folder, const core::Config& config, const core::MasterKey& key,
                            const core::Store& store, const std::string& home) {
  outf("Backing up: {}\n", shown_text(folder));
  BackupCounters counters;
  std::vector<WalkItem> items;
  BackupWalk walk(folder, config.exclude_patterns, home);
  while (auto item = backup_walk_next(walk)) {
    if (item->problem) {
      LOG_WARN(kTarget, "Failed to backup {}: {}", shown_text(item->path.native()), *item->problem);
      counters.failed.fetch_add(1);
      continue;
    }
    items.push_back(std::move(*item));
  }

  // The sizes order the work, largest first; they are looked up on every core, since a tree of
  // many small files costs a while in these lookups alone.
  const core::ThreadBudget budget = core::ThreadBudget::for_this_process();
  std::vector<std::optional<std::uint64_t>> sizes(items.size());
  core::run_parallel(budget, items.size(), [&](std::size_t i) {
    struct stat st {};
    if (::lstat(items[i].path.c_str(), &st) == 0) sizes[i] = static_cast<std::uint64_t>(st.st_size);
  });
  std::vector<core::IngestItem> ingest;
  ingest.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const WalkItem& item = items[i];
    const std::string full = item.path.string();
    if (sizes[i] && *sizes[i] > MAX_FILE_SIZE) {
      LOG_INFO(kTarget, "Skipping large file (>{:.1f} MB): {}", static_cast<double>(MAX_FILE_SIZE) / (1024.0 * 1024.0),
               shown_text(full));
      counters.skipped_large.fetch_add(1);
      continue;
    }
    ingest.push_back(core::IngestItem{item.path, recorded_path_of(full), sizes[i].value_or(0)});
  }
  // Each outcome arrives once the file's chunks and entry are durable.
  core::backup_files(store, key, ingest, budget,
                     [&](std::size_t i, core::BackupFileResult stats) {
                       if (!stats) {
                         LOG_WARN(kTarget, "Failed to backup {}: {}", shown_text(ingest[i].file.native()),
                                  stats.error().display());
                         counters.failed.fetch_add(1);
                         return;
                       }
                       const std::uint64_t n = counters.files.fetch_add(1) + 1;
                       counters.bytes.fetch_add(stats->bytes);
                       counters.chunks.fetch_add(stats->chunks);
                       counters.new_chunks.fetch_add(stats->new_chunks);
                       if (n % PROGRESS_EVERY == 0) errf("  {} files processed...\n", n);
                     });

  const std::uint64_t chunks = counters.chunks.load(), fresh = counters.new_chunks.load();
  outf("\n  {} files, {} total\n", counters.files.load(), core::format_size(counters.bytes.load()));
  outf("  {} chunks ({} new, {} deduplicated)\n", chunks, fresh, chunks > fresh ? chunks - fresh : 0);
  if (const auto skipped = counters.skipped_large.load(); skipped != 0)
    outf("  {} large files skipped (>100MB)\n", skipped);
  return counters.failed.load();
}

}  // namespace

CommandResult run_backup(Runtime&, const std::filesystem::path& path) {
  auto loaded = load_node_config();
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  if (!*loaded) return fail("Not initialized. Run 'vesko init' first.");
  const core::Config& config = **loaded;
  auto key = unlock_master_key();
  if (!key) return tl::unexpected(std::move(key.error()));
  auto store = core::Store::open();
  if (!store) return tl::unexpected(from_core_error(store.error()));

  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr)
    return fail("Cannot back up " + shown_text(path.native()) + ": " + os_error_text(errno));
  const std::string canonical = resolved;
  struct stat st {};
  const bool known = ::stat(canonical.c_str(), &st) == 0;
  if (known && S_ISREG(st.st_mode)) {
    if (!is_valid_utf8(canonical)) return fail("Cannot back up " + shown_text(canonical) + ": the name is not valid UTF-8");
    const std::filesystem::path p(canonical);
    if (auto r = core::backup_file(*store, *key, p, recorded_path_of(canonical)); !r)
      return tl::unexpected(from_core_error(r.error()));
  } else if (known && S_ISDIR(st.st_mode)) {
    // The store itself stays out of its own backup.
    char home[PATH_MAX];
    const bool home_known = ::realpath(core::home_dir().c_str(), home) != nullptr;
    if (const auto failed = backup_folder(canonical, config, *key, *store, home_known ? home : ""); failed != 0)
      return fail(fmt::format("{} files could not be backed up", failed));
  } else {
    return fail("Path does not exist: " + shown_text(canonical));
  }
  outf("\n\u2713 Backup complete\n");
  return {};
}

}  // namespace vesko::cli
