#include "vesko-core/durability_barrier.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <set>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/unique_fd.hpp"

namespace vesko::core {

namespace fs = std::filesystem;
using base::UniqueFd;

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
  std::mutex mu;                                             // guards folders and durable_entries
  std::map<fs::path, std::unique_ptr<FolderSyncs>> folders;  // guarded by mu
  // Folders whose entry in their parent is on disk; guarded by mu.
  std::set<fs::path> durable_entries;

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
    auto r = base::sync_dir(dir);
    lock.lock();
    f.running = false;
    if (r) f.finished = std::max(f.finished, mine);
    f.cv.notify_all();
    if (!r) return core_fail(std::move(r.error()));
  }
}

// From this many folders on, one sync of each file system that holds them is cheaper than a sync
// per folder: each of those commits the file system's journal anyway.
constexpr std::size_t kWholeFsSyncFolders = 8;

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
    if (::fstat(also, &st) != 0) return core_fail(base::last_os_error());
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
    if (::stat(dir.c_str(), &st) != 0) return core_fail(base::last_os_error());
    devices.try_emplace(st.st_dev, &dir);
  }
  for (const auto& [dev, dir] : devices) {
    UniqueFd fd;
    if (dir) {
      fd = UniqueFd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd) return core_fail(base::last_os_error());
    }
    if (sync_fs(dir ? fd.get() : also) != 0) return core_fail(base::last_os_error());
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
  if (dirs_.size() >= kWholeFsSyncFolders) return sync_file_systems_locked(-1, ::syncfs);
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (auto s = sync_after(it->first, it->second.ticket); !s) return s;
    registry().mark_entries(it->second.entries);
    it = dirs_.erase(it);
  }
  return {};
}

CoreResult<void> DurabilityBarrier::sync_file_systems_with(int also,
                                                           const std::function<int(int)>& sync_fs) {
  std::lock_guard lock(mu_);
  return sync_file_systems_locked(also, sync_fs);
}

CoreResult<void> DurabilityBarrier::sync_file_systems_locked(
    int also, const std::function<int(int)>& sync_fs) {
  if (auto s = sync_whole_file_systems(dirs_, also, sync_fs); !s) return s;
  for (auto& [dir, pending] : dirs_) registry().mark_entries(pending.entries);
  dirs_.clear();
  return {};
}

}  // namespace vesko::core
