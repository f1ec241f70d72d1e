/*
 * Restores this node's own files from the store to a target folder, on parallel workers.
 * run_restore unlocks the key, opens the store, lists the index, drops other nodes' entries and
 * checks the target before it creates anything; restore_entry then handles one entry per call,
 * settling refusals first and writing through a TargetSink. Workers meet in the atomic counters,
 * and a failed entry is printed and counted without stopping the rest. The outcome is decided at
 * the end: a stop request comes first, then index damage, then failed entries.
 */
#include "vesko-core/restore.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/interrupt.hpp"
#include "cli/commands.hpp"
#include "cli/node.hpp"
#include "cli/output.hpp"
#include "cli/restore_conflicts.hpp"
#include "cli/restore_path.hpp"
#include "cli/text.hpp"
#include "vesko-core/config.hpp"
#include "vesko-core/entry_origin.hpp"
#include "vesko-core/format_size.hpp"
#include "vesko-core/fs.hpp"
#include "vesko-core/home.hpp"
#include "vesko-core/store.hpp"

namespace vesko::cli {
namespace {

using core::CoreError;

// Atomic because several workers add at once. `bytes` sums the sizes recorded in the entries, not
// the bytes written.
struct RestoreCounters {
  std::atomic<std::uint64_t> restored{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> failed{0};
};

// Holds references throughout: the objects belong to run_restore and must outlive every worker.
struct WorkerContext {
  const DirFd& target;
  const std::string& target_path;  // canonical
  const std::string& home;         // the store's home folder, canonical
  const core::Store& store;
  const core::MasterKey& master_key;
  RestoreCounters& counters;
  const core::ThreadBudget& budget;
};

// The entry's file below the target, written through the inside writer.
class TargetSink final : public core::EntrySink {
 public:
  // Keeps a view of `path`, so the entry it comes from must outlive the sink.
  TargetSink(const DirFd& target, std::string_view path) : target_(target), path_(path) {}
  core::CoreResult<void> open() override { return status(writer_.open(target_, path_)); }
  core::CoreResult<void> write(std::span<const std::uint8_t> bytes) override {
    return status(writer_.write(bytes));
  }
  core::CoreResult<void> commit() override { return status(writer_.commit()); }

 private:
  static core::CoreResult<void> status(base::IoStatus s) {
    return s.map_error([](base::IoError e) { return CoreError(std::move(e)); });
  }
  const DirFd& target_;
  std::string_view path_;
  InsideWriter writer_;
};

std::optional<core::CoreError> restore_content(const core::FileEntry& entry,
                                               const WorkerContext& ctx) {
  // If the restore fails before commit, the writer inside the sink removes its temporary file on
  // leaving this scope, so no partial content appears under the final name.
  TargetSink sink(ctx.target, entry.path);
  if (auto r = core::restore_entry(ctx.store, ctx.master_key, entry, sink, ctx.budget); !r)
    return std::move(r.error());
  return std::nullopt;
}

void restore_entry(const core::FileEntry& entry, const std::optional<std::string>& conflict,
                   const WorkerContext& ctx) {
  // Once stopped, entries not begun are left; the closing line counts what was restored.
  if (base::interrupt_signal() != 0) return;
  // The first reason found wins. The path check has to come first: the home folder test below
  // joins the path to the target as plain text, which is meaningful only without ".." or empty
  // components.
  std::optional<std::string> failure = unsafe_path_reason(entry.path);
  if (!failure) failure = conflict;
  // No link below the target is followed, so this is where the file would land: never in the
  // live store, whatever the index says.
  if (!failure &&
      core::path_within(ctx.target_path + (ctx.target_path.ends_with('/') ? "" : "/") + entry.path,
                        ctx.home))
    failure = "refused: inside the store's home folder";
  if (!failure) {
    if (auto e = restore_content(entry, ctx)) {
      // Neither printed nor counted as failed: run_restore reports the stop itself.
      if (core::is_interruption(*e)) return;  // cut short, its partial file removed
      failure = e->display();
    }
  }
  if (failure) {
    ctx.counters.failed.fetch_add(1);
    outf("  \u2717 {} ({})\n", shown_text(entry.path), *failure);
    return;
  }
  outf("  \u2713 {}\n", shown_text(entry.path));
  ctx.counters.restored.fetch_add(1);
  ctx.counters.bytes.fetch_add(entry.size);
}

// Leaves in `entries` only this node's own; the others (kept here for the nodes they came from,
// which alone can decrypt them) are counted. Database, Serialization.
core::CoreResult<std::uint64_t> keep_own_entries(const core::Store& store,
                                                 const core::MasterKey& key,
                                                 std::vector<core::FileEntry>& entries) {
  const core::EntryProofKey proof_key(key);
  std::optional<CoreError> failure;
  const std::size_t before = entries.size();
  std::erase_if(entries, [&](const core::FileEntry& e) {
    // erase_if cannot be broken off, so after the first error the remaining entries are passed
    // over unchecked and the function returns that error.
    if (failure) return false;
    auto own = core::is_own_entry(store, proof_key, e);
    if (!own) failure = std::move(own.error());
    // Only a definite "not own" erases the entry; a failed check keeps it.
    return own && !*own;
  });
  if (failure) return core::core_fail(std::move(*failure));
  return before - entries.size();
}

}  // namespace

CommandResult run_restore(Node& node, const Args& args) {
  const std::filesystem::path path(args["path"]);
  if (auto unlocked = node.unlock(); !unlocked) return unlocked;
  if (auto opened = node.open_store(); !opened) return opened;
  const core::MasterKey& key = node.key();
  const core::Store& store = node.store();
  // What the index could not give is told at the end, after every entry it could give is back.
  core::IndexDamage damage;
  auto entries = store.list_files(damage);
  if (!entries) return tl::unexpected(from_core_error(entries.error()));
  auto kept = keep_own_entries(store, key, *entries);
  if (!kept) return tl::unexpected(from_core_error(kept.error()));
  const auto report_kept = [&] {
    if (*kept != 0) outf("Kept for other nodes: {} files\n", *kept);
  };
  // Also reached when every entry belongs to other nodes. With a damaged index an empty list
  // proves nothing, so the damage is returned instead of "No files backed up yet."
  if (entries->empty()) {
    if (!damage.empty()) return tl::unexpected(from_core_error(damage.error()));
    outf("No files backed up yet.\n");
    report_kept();
    return {};
  }
  const std::string shown_target = shown_text(path.native());
  char home[PATH_MAX];
  if (::realpath(core::home_dir().c_str(), home) == nullptr)
    return fail("Cannot find the store's home folder: " + os_error_text(errno));
  std::error_code ec;
  // Resolves links in the part of the path that exists and keeps the rest, so a target still to be
  // created can be checked first. If /x links to the home folder, /x/new is seen as lying inside
  // it and refused.
  const std::string planned =
      std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec).native();
  if (ec) return fail("Cannot restore to " + shown_target + ": " + os_error_text(ec.value()));
  if (core::path_within(planned, home))
    return fail("Cannot restore to " + shown_target + ": it lies inside the store's home folder " +
                shown_text(home));
  // A missing target passes, since stat fails and the folder is created below; an existing file is
  // refused before anything is announced.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return fail("Cannot restore to " + shown_target + ": " + os_error_text(ENOTDIR));

  // From here on a stop request ends the command in order, with the files written kept.
  const base::InterruptScope interrupts;
  outf("Restoring {} files to: {}\n\n", entries->size(), shown_target);
  if (auto made = core::create_dir_all(path); !made)
    return fail("Cannot restore to " + shown_target + ": " + made.error().display());
  auto target = open_target(path.string());
  if (!target) return fail("Cannot restore to " + shown_target + ": " + target.error().display());
  char resolved[PATH_MAX];
  // Resolved again now that the folder exists. The workers need it because a target may contain
  // the home folder: with target /h and home /h/v, the check above passes, but an entry "v/a" must
  // be refused.
  if (::realpath(path.c_str(), resolved) == nullptr)
    return fail("Cannot restore to " + shown_target + ": " + os_error_text(errno));
  const std::string target_path = resolved;

  RestoreCounters counters;
  const core::ThreadBudget budget = core::ThreadBudget::for_this_process();
  const std::string home_path = home;
  const WorkerContext ctx{*target, target_path, home_path, store, key, counters, budget};
  // Worked out before the workers start, so the winners do not depend on their order; slot i
  // belongs to entry i.
  const auto conflicts = restore_conflicts(*entries);
  core::run_parallel(budget, entries->size(),
                     [&](std::size_t i) { restore_entry((*entries)[i], conflicts[i], ctx); });

  // A stop outranks failures and index damage: neither is summed up, and the error carries the
  // number of files restored so far.
  if (const int signal_number = base::interrupt_signal())
    return tl::unexpected(
        interrupted(signal_number, fmt::format("{} files restored", counters.restored.load())));
  outf("\n\u2713 Restored {} files ({})\n", counters.restored.load(),
       core::format_size(counters.bytes.load()));
  report_kept();
  // One error can be returned, and damage takes precedence: with 2 failed entries and a damaged
  // index, the "Failed: 2 files" line is printed and the damage is the error.
  if (const auto failed = counters.failed.load(); failed != 0) {
    outf("\u2717 Failed: {} files\n", failed);
    if (damage.empty()) return fail(fmt::format("{} files could not be restored", failed));
  }
  if (!damage.empty()) return tl::unexpected(from_core_error(damage.error()));
  return {};
}

}  // namespace vesko::cli
