// The database interface: an embedded, ordered key-value store in one database folder that one
// process at a time holds open for writing under an exclusive lock, or any number of processes
// hold open for reading under a shared lock.
//
// Handles (Config, Db, Tree, Iter) are shared and counted; copies are cheap and may be used and
// released from any thread. Nothing is closed explicitly: the last release of a handle tears its
// part down. When the last handle on a tree goes, the tree flushes until a flush reports nothing
// left (a failure there is logged at error level, never returned). When the last handle on the
// database goes, the "log flusher" thread is stopped and joined, pending data is flushed and
// synchronised to disk, the log file is closed and the folder's lock is released.
//
// No exception leaves these functions; every failure is a dravo::Error value.
#pragma once

#include <cstdint>
#include <dravo/config.hpp>
#include <dravo/error.hpp>
#include <dravo/ivec.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace dravo {

class Db;
class Iter;

namespace detail {
// Engine records behind the handles; defined by the engine, opaque here.
struct TreeState;
struct DbState;
struct IterState;
}  // namespace detail

using Bytes = std::span<const std::uint8_t>;

inline Bytes as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Shared handle on the configuration record. Setters need the only handle on the record (true
// right after construction); calling one on a shared handle stops the process.
class Config {
 public:
  // The engine's defaults, with a fresh tmp_path.
  Config();

  Config& path(std::filesystem::path p);
  Config& cache_capacity(std::uint64_t bytes);
  Config& flush_every_ms(std::optional<std::uint64_t> ms);
  Config& segment_size(std::uint64_t bytes);
  Config& create_new(bool on);
  Config& mode(Mode m);
  Config& temporary(bool on);
  Config& use_compression(bool on);
  Config& compression_factor(std::int32_t factor);
  Config& print_profile_on_drop(bool on);
  Config& idgen_persist_interval(std::uint64_t interval);
  // Opens for reading only (off by default). open() then takes a shared lock on "db", which a
  // writer's exclusive lock excludes both ways: a read-only open while a writer holds the folder,
  // and a writing open while readers hold it, fail like any refused lock. Such an open creates,
  // truncates and writes no file: no folder, "blobs", "conf" or snapshot is made or changed, and
  // recovery runs in memory (a torn tail is left on disk and ignored). So it works on a read-only
  // mount, a full disk, and a store the user may read but not write. A missing folder or "db", and
  // a "db" that holds no database (empty, or without its root records), fail with an Io error of
  // kind NotFound. On the Db it opens, insert and flush fail with Unsupported "read-only database";
  // no "log flusher" thread runs; reads repair nothing (an unfinished split is walked around);
  // the teardown writes nothing.
  Config& read_only(bool on);

  const Inner& inner() const noexcept { return *inner_; }
  std::shared_ptr<const Inner> share() const noexcept { return inner_; }
  // "Config(" + Inner::debug() + ")"
  std::string debug() const;

  // Validates the record (Inner::validate, Unsupported on the first failed check), creates the
  // folder when missing, takes the exclusive lock on its "db" file (another opener fails with an
  // Io error whose text begins "could not acquire lock on "), recovers everything made durable
  // before, and starts the "log flusher" thread when flush_every_ms is present. A "conf" file
  // that disagrees with the settings (segment size, compression, version) or is not UTF-8 gives
  // Unsupported; one that does not parse gives Corruption; folder and file failures give Io; a
  // recovery failure gives that failure.
  tl::expected<Db, Error> open() const;

 private:
  Inner& unique_inner();

  std::shared_ptr<Inner> inner_;
};

// A key range a salvaging scan went past because a page on its way could not be read. The tree's
// separators bound it: every pair the unreadable page held lies in [lo, hi), clipped to the scan's
// range. How many pairs that was cannot be known: the page's bytes are what failed.
struct SkippedRange {
  IVec lo;                 // included
  std::optional<IVec> hi;  // excluded; none: up to the end of the scan's range
  PageId pid = 0;          // the page that did not read
  Error error;             // why: Corruption (naming where) or Io
};

// An ordered map from byte-string keys to byte-string values.
class Tree {
 public:
  explicit Tree(std::shared_ptr<detail::TreeState> state) noexcept : state_(std::move(state)) {}

  // Sets key to value; returns the value stored before, or none. A value byte for byte equal to
  // the stored one writes nothing. Atomic for its key beside concurrent inserts, reads and scans;
  // conflicts are retried inside the engine, never reported. Not durable until a flush.
  tl::expected<std::optional<IVec>, Error> insert(Bytes key, IVec value) const;
  // The value stored under exactly key, or none. Holds its own reference to the bytes, so it
  // stays valid after the call. Logs "getting key {:?}" at trace, target "dravo::tree".
  tl::expected<std::optional<IVec>, Error> get(Bytes key) const;
  // Returns once everything inserted so far is durable on disk, with the number of bytes it made
  // durable.
  tl::expected<std::uint64_t, Error> flush() const;
  // Pairs from prefix (included) up to prefix with its last byte increased by one (excluded), in
  // ascending bytewise order. Holds no snapshot: a scan may run while other threads insert.
  Iter scan_prefix(Bytes prefix) const;
  // As scan_prefix, but a page that cannot be read (Corruption or an Io error) does not end the
  // scan: it is passed over, recorded in Iter::skipped(), and the scan goes on after the range
  // the tree's separators give it. Other errors are returned as by scan_prefix. Callers must
  // check skipped() once the scan ends: a scan that skipped anything did not see every pair.
  Iter scan_prefix_salvaging(Bytes prefix) const;

  tl::expected<std::optional<IVec>, Error> insert(std::string_view key, IVec value) const {
    return insert(as_bytes(key), std::move(value));
  }
  tl::expected<std::optional<IVec>, Error> get(std::string_view key) const {
    return get(as_bytes(key));
  }
  Iter scan_prefix(std::string_view prefix) const;
  Iter scan_prefix_salvaging(std::string_view prefix) const;

  const std::shared_ptr<detail::TreeState>& state() const noexcept { return state_; }

 private:
  std::shared_ptr<detail::TreeState> state_;
};

// The handle of an open database; acts as its default tree.
class Db : public Tree {
 public:
  Db(std::shared_ptr<detail::TreeState> default_tree, std::shared_ptr<detail::DbState> db) noexcept
      : Tree(std::move(default_tree)), db_(std::move(db)) {}

  const std::shared_ptr<detail::DbState>& db_state() const noexcept { return db_; }

 private:
  std::shared_ptr<detail::DbState> db_;
};

// Walks (key, value) pairs in ascending key order. Keeps its tree, and so the database, alive.
// One iterator is used by one thread at a time.
class Iter {
 public:
  explicit Iter(std::shared_ptr<detail::IterState> state) noexcept : state_(std::move(state)) {}

  // The next pair of the range, or none at the end, or an engine error.
  tl::expected<std::optional<std::pair<IVec, IVec>>, Error> next();
  // The ranges a salvaging scan has passed over so far, in key order; always empty for a plain
  // scan, which returns the error instead.
  const std::vector<SkippedRange>& skipped() const noexcept;

  const std::shared_ptr<detail::IterState>& state() const noexcept { return state_; }

 private:
  std::shared_ptr<detail::IterState> state_;
};

inline Iter Tree::scan_prefix(std::string_view prefix) const {
  return scan_prefix(as_bytes(prefix));
}
inline Iter Tree::scan_prefix_salvaging(std::string_view prefix) const {
  return scan_prefix_salvaging(as_bytes(prefix));
}

}  // namespace dravo
