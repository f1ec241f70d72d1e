/*
 * Opens a database folder and builds the handles for it. open_db checks the settings, caps the
 * cache, prepares the folder and its "conf", locks "db", and only then starts the page cache and,
 * for a writing open, the flusher. With those running it finds the default tree's root and builds
 * a TreeState for each tree listed in the meta page. Each step relies on the ones before it, and
 * the first failure is returned to the caller. A read-only open follows the same path but skips
 * the steps that would create or write files.
 */
#include "db.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/debug_text.hpp"
#include "base/utf8.hpp"
#include "conf_file.hpp"
#include "epoch.hpp"
#include "fatal.hpp"
#include "file_io.hpp"
#include "flusher.hpp"
#include "log_targets.hpp"
#include "logging/log.hpp"
#include "metrics.hpp"
#include "pagecache/page_cache.hpp"
#include "pagecache/recovery.hpp"
#include "tree.hpp"

namespace dravo {

namespace {

tl::unexpected<Error> io_failure(const base::IoError& e) {
  return tl::make_unexpected(Error::io(e));
}

// Used where "conf" is missing or shorter than kMinConfFileLen. The new content is longer than
// that, so it covers whatever bytes were there.
tl::expected<void, Error> write_conf(const Inner& config, const std::filesystem::path& path) {
  io::OpenOptions opts;
  opts.read = false;
  opts.write = true;
  opts.create = true;
  auto file = io::current().open(path, opts);
  if (!file) return io_failure(file.error());
  const std::vector<std::uint8_t> bytes = encode_conf_file(config);
  if (auto w = io::write_all_at(**file, bytes, 0); !w) return io_failure(w.error());
  return {};
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::shared_ptr<const Inner> fit_cache_to_memory(std::shared_ptr<const Inner> config,
                                                 std::uint64_t limit) {
  // A limit of 0 stands for no limit. With a capacity of 1000, a limit of 600 gives a copy set to
  // 600, while a limit of 0 or 1000 returns the same record.
  if (limit == 0 || config->cache_capacity <= limit) return config;
  // The given record is const and may be shared, so the lower capacity goes into a copy.
  auto copy = std::make_shared<Inner>(*config);
  copy->cache_capacity = limit;
  LOG_ERROR(kConfigLog, "cache capacity is limited to the cgroup memory limit: {} bytes", limit);
  return copy;
}

// The first writing open records the settings; later opens must match them. The checks run in the
// order compression, segment size, version, and the first mismatch decides the error.
tl::expected<void, Error> check_or_write_conf(const Inner& config,
                                              const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "conf";
  auto file = io::current().open(path, io::OpenOptions::read_only());
  // Reading only, a missing or short "conf" is left so: the settings given are used.
  if (!file) {
    // Only a missing file leads to writing one. Other failures, such as denied access, are
    // returned so that an existing file is not replaced.
    if (file.error().kind() == base::IoErrorKind::NotFound)
      return config.read_only ? tl::expected<void, Error>{} : write_conf(config, path);
    return io_failure(file.error());
  }
  auto len = (*file)->len();
  if (!len) return io_failure(len.error());
  if (*len < kMinConfFileLen) {
    LOG_WARN(kConfigLog, "empty/corrupt configuration file found");
    // The reading handle is closed before write_conf opens the same path again.
    file->reset();
    if (config.read_only) return {};
    return write_conf(config, path);
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*len));
  if (auto r = io::read_exact_at(**file, bytes, 0); !r) return io_failure(r.error());
  file->reset();

  // The parts point into `bytes`, which therefore has to live until the text is parsed.
  const ConfFileParts parts = split_conf_file(bytes);
  // A mismatch is only logged. The text is still parsed, and the comparisons below decide whether
  // the folder can be opened.
  if (!parts.crc_ok) {
    LOG_WARN(kConfigLog, "crc for settings file {} failed! can't verify that config is safe",
             base::debug_quoted(base::lossy_utf8(path.string())));
  }
  auto stored = parse_conf_text(parts.text);
  if (!stored) return tl::make_unexpected(stored.error());
  // open_db has validated the settings by now, so compression is off and this refuses a folder
  // whose "conf" says true.
  if (stored->use_compression != config.use_compression) {
    return tl::make_unexpected(Error::unsupported(
        fmt::format("cannot change compression values across restarts. old value of "
                    "use_compression loaded from disk: {}, "
                    "currently set value: {}.",
                    bool_text(stored->use_compression), bool_text(config.use_compression))));
  }
  // Segment numbers are positions divided by this size, so another size would change their
  // meaning: position 1000000 lies in segment 1 at 524288 bytes but in segment 3 at 262144.
  if (stored->segment_size != config.segment_size) {
    return tl::make_unexpected(Error::unsupported(
        fmt::format("cannot change the io buffer size across restarts. please change it back to {}",
                    stored->segment_size)));
  }
  // Both numbers must be equal, so a newer folder is refused just like an older one.
  if (stored->major != config.version.first || stored->minor != config.version.second) {
    return tl::make_unexpected(Error::unsupported(
        fmt::format("This database was created using pagecache version {}.{}, but our pagecache "
                    "version is {}.{}. Please "
                    "perform an upgrade using the dravo::Db::export and dravo::Db::import methods.",
                    stored->major, stored->minor, config.version.first, config.version.second)));
  }
  return {};
}

// The kernel may drop an ended process's files, and with them its lock, a scheduler tick after
// its parent has reaped it (seen here: some 10 ms), so a command started right after another
// ended would be refused. A refusal stands once it has lasted this long.
constexpr auto kLockGrace = std::chrono::milliseconds(250);

// Tries at least once, then every 5 ms until the grace period is over. Only WouldBlock is worth
// waiting for; any other error returns at once. The steady clock keeps the wait unaffected by
// changes to the system time.
io::IoResult<void> try_lock_with_grace(io::File& file, bool shared) {
  const auto until = std::chrono::steady_clock::now() + kLockGrace;
  for (;;) {
    auto locked = shared ? file.try_lock_shared() : file.try_lock_exclusive();
    if (locked || locked.error().kind() != base::IoErrorKind::WouldBlock ||
        std::chrono::steady_clock::now() >= until)
      return locked;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

tl::expected<std::shared_ptr<io::File>, Error> open_locked_db(const Inner& config,
                                                              const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "db";
  io::OpenOptions opts;
  opts.read = true;
  opts.write = !config.read_only;
  opts.create = !config.read_only;
  // With create_new an existing "db" makes the open fail instead of being reused.
  opts.create_new = config.create_new && !config.read_only;
  auto file = io::current().open(path, opts);
  if (!file) {
    if (config.read_only && file.error().kind() == base::IoErrorKind::NotFound) {
      return tl::make_unexpected(pagecache::no_database(config));
    }
    return io_failure(file.error());
  }
  // Readers share the lock with each other, while a writer needs it alone.
  auto locked = try_lock_with_grace(**file, config.read_only);
  if (!locked) {
    file->reset();  // closed before the error is returned
    // The error gets the kind Other; the kind that locking reported survives only in the text.
    return io_failure(base::IoError::custom(
        base::IoErrorKind::Other,
        fmt::format("could not acquire lock on {}: {}",
                    base::debug_quoted(base::lossy_utf8(path.string())), locked.error().debug())));
  }
  return std::shared_ptr<io::File>(std::move(*file));
}

tl::expected<OpenedDb, Error> open_db(std::shared_ptr<const Inner> config,
                                      const MemorySources& memory) {
  // Comes before any file access, so refused settings leave nothing behind on disk.
  if (auto ok = config->validate(); !ok) return tl::make_unexpected(ok.error());
  config = fit_cache_to_memory(std::move(config), memory_limit(memory));
  const std::filesystem::path dir = config->get_path();

  // Without this check a missing folder would only be noticed later, when opening "db" fails.
  if (config->read_only) {
    if (auto kind = io::current().entry_type(dir); !kind) {
      if (kind.error().kind() == base::IoErrorKind::NotFound)
        return tl::make_unexpected(pagecache::no_database(*config));
      return io_failure(kind.error());
    }
  }
  const std::filesystem::path blobs = dir / "blobs";
  if (auto kind = io::current().entry_type(blobs); !kind && !config->read_only) {
    if (kind.error().kind() != base::IoErrorKind::NotFound) return io_failure(kind.error());
    // This also creates the database folder itself, which must exist before "conf" and "db" can be
    // written into it.
    if (auto made = io::current().create_dir_all(blobs); !made) return io_failure(made.error());
  }
  if (auto conf = check_or_write_conf(*config, dir); !conf)
    return tl::make_unexpected(conf.error());

  // The lock must be held before the page cache starts to work on the file.
  auto file = open_locked_db(*config, dir);
  if (!file) return tl::make_unexpected(file.error());
  (void)metrics_registry_get();
  LOG_TRACE(kContextLog, "starting context");

  auto pc = pagecache::start_pagecache(config, *file);
  if (!pc) return tl::make_unexpected(pc.error());
  (*pc)->snapshot_at_close = !config->read_only;

  Context context(RunningConfig{config, *file}, std::make_shared<FlusherSlot>(), *pc);
  // Drops the local handle, so that this function does not keep "db" open beside the context and
  // the page cache.
  file->reset();
  if (config->flush_every_ms && !config->read_only) {
    auto flusher = Flusher::start(context.pagecache, *config->flush_every_ms);
    // On this and later failures the context's destructor releases the parts in their teardown
    // order.
    if (!flusher) return tl::make_unexpected(flusher.error());
    std::lock_guard lock(context.flusher->mu);
    context.flusher->flusher = std::move(*flusher);
  }

  const IVec default_name{kDefaultTreeName};
  // The lambda limits how long the epoch stays pinned: the guard goes when the root is known,
  // before the tree objects are built.
  tl::expected<PageId, Error> root = [&]() -> tl::expected<PageId, Error> {
    auto guard = epoch::pin();
    if (config->read_only) {
      // The default tree is created by the first writing open; without it there is no database.
      auto meta = context.pagecache->get_meta(guard);
      if (!meta) return tl::unexpected(meta.error());
      if (!meta->read->update->as_meta().inner.contains(default_name))
        return tl::unexpected(pagecache::no_database(*config));
    }
    // A read-only open gets here only if the meta page lists the default tree, so there is a root
    // to load and none to create.
    return load_or_create_tree_root(*context.pagecache, default_name, guard);
  }();
  if (!root) return tl::make_unexpected(root.error());
  auto default_tree = std::make_shared<detail::TreeState>(default_name, context, *root);
  auto tenants = std::make_shared<detail::Tenants>();
  OpenedDb out{default_tree, std::make_shared<detail::DbState>(context, default_tree, tenants)};
  context.release();

  {
    std::unique_lock lock(tenants->mu);
    std::map<IVec, PageId> roots;
    {
      auto guard = epoch::pin();
      auto meta = out.db->context.pagecache->get_meta(guard);
      if (!meta) return tl::make_unexpected(meta.error());
      // The map is copied while the epoch is pinned, because the page it comes from may be
      // reclaimed afterwards. The loop below can then run without a guard.
      roots = meta->read->update->as_meta().inner;
    }
    for (const auto& [name, pid] : roots) {
      auto tree = std::make_shared<detail::TreeState>(name, out.db->context, pid);
      // Names are unique in `roots` and the tenants were created just above, so a failed insertion
      // means a broken invariant and is treated as fatal.
      if (!tenants->trees.emplace(name, std::move(tree)).second) {
        fatal("assertion failed: tenants.insert(id, tree).is_none()");
      }
    }
  }
  return out;
}

}  // namespace dravo
