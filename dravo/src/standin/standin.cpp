// STAND-IN for the engine's tree and database, to be deleted when the real B-link tree lands.
//
// It defines the database interface of dravo/dravo.hpp honestly but simply: an ordered map in
// memory, mirrored by an append-only log file "standin.log" in the database folder. Each record
// is [crc32 u32][key length u32][value length u32][key][value], little-endian, the CRC over
// everything after it. Open replays the log and cuts it at the first torn or damaged record (a
// crash mid-append); flush is fdatasync, shared by every caller that arrives while one runs
// (group commit). The folder's "db" file carries the exclusive flock, as in the engine.
#include <dravo/dravo.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "debug_text.hpp"
#include "logging/log.hpp"

namespace dravo {
namespace detail {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

std::uint32_t crc_of(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(::crc32(0L, p, static_cast<uInt>(n)));
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error last_io() { return Error::io_errno(errno); }

}  // namespace

// The one open database. Owned by every handle through shared pointers; the last one tears it
// down in the destructor.
struct Engine {
  Fd lock_file;  // "db", holding the flock until the engine goes
  Fd log;        // "standin.log", opened for append

  mutable std::shared_mutex map_mutex;  // guards map and appended
  std::map<std::string, IVec, std::less<>> map;
  std::uint64_t appended = 0;  // log bytes written, durable or not

  std::mutex flush_mutex;  // one fdatasync at a time
  std::atomic<std::uint64_t> durable{0};

  std::mutex flusher_mutex;
  std::condition_variable flusher_wake;
  bool stopping = false;
  std::thread flusher;

  tl::expected<std::uint64_t, Error> flush() {
    std::uint64_t target;
    {
      std::shared_lock lock(map_mutex);
      target = appended;
    }
    if (durable.load(std::memory_order_acquire) >= target) return 0;
    std::lock_guard guard(flush_mutex);
    const std::uint64_t before = durable.load(std::memory_order_acquire);
    if (before >= target) return 0;  // someone else's sync covered this call
    {
      // Everything appended up to now is covered by the sync below.
      std::shared_lock lock(map_mutex);
      target = appended;
    }
    if (::fdatasync(log.fd) != 0) return tl::unexpected(last_io());
    durable.store(target, std::memory_order_release);
    return target - before;
  }

  void run_flusher(std::uint64_t every_ms) {
    std::unique_lock lock(flusher_mutex);
    while (!stopping) {
      flusher_wake.wait_for(lock, std::chrono::milliseconds(every_ms));
      if (stopping) break;
      lock.unlock();
      if (auto r = flush(); !r) LOG_ERROR("dravo::standin", "failed to flush: {}", r.error().display());
      lock.lock();
    }
  }

  // Teardown order: stop the flusher (it uses the log), make the log durable, then close the
  // log and finally the lock file, so no other process can open before the data is on disk.
  ~Engine() {
    if (flusher.joinable()) {
      {
        std::lock_guard lock(flusher_mutex);
        stopping = true;
      }
      flusher_wake.notify_all();
      // The flusher holds no handle, so this never runs on its own thread.
      flusher.join();
    }
    if (log.fd >= 0) {
      if (auto r = flush(); !r) LOG_ERROR("dravo::standin", "failed to flush on close: {}", r.error().display());
    }
  }

  tl::expected<std::optional<IVec>, Error> insert(Bytes key, IVec value) {
    std::string record;
    record.reserve(12 + key.size() + value.size());
    put_u32(record, 0);
    put_u32(record, static_cast<std::uint32_t>(key.size()));
    put_u32(record, static_cast<std::uint32_t>(value.size()));
    record.append(reinterpret_cast<const char*>(key.data()), key.size());
    record.append(value.as_string_view());
    const auto* raw = reinterpret_cast<const std::uint8_t*>(record.data());
    const std::uint32_t crc = crc_of(raw + 4, record.size() - 4);
    for (int i = 0; i < 4; ++i) record[i] = static_cast<char>((crc >> (8 * i)) & 0xFF);

    const std::string k(reinterpret_cast<const char*>(key.data()), key.size());
    std::unique_lock lock(map_mutex);
    auto it = map.find(k);
    std::optional<IVec> previous;
    if (it != map.end()) {
      previous = it->second;
      if (it->second == value) return previous;  // equal bytes: nothing written
    }
    std::size_t done = 0;
    while (done < record.size()) {
      const ssize_t n = ::write(log.fd, record.data() + done, record.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const Error e = n < 0 ? last_io() : Error::io_errno(EIO);
        // Cut a partial record so the next append starts clean.
        if (::ftruncate(log.fd, static_cast<off_t>(appended)) != 0) {
          LOG_ERROR("dravo::standin", "failed to cut a partial record");
        }
        return tl::unexpected(e);
      }
      done += static_cast<std::size_t>(n);
    }
    appended += record.size();
    if (it != map.end()) {
      it->second = std::move(value);
    } else {
      map.emplace(k, std::move(value));
    }
    return previous;
  }

  // Reads the log back; stops at the first record that is short or fails its CRC and cuts the
  // file there.
  tl::expected<void, Error> replay() {
    struct stat st {};
    if (::fstat(log.fd, &st) != 0) return tl::unexpected(last_io());
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::pread(log.fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return tl::unexpected(last_io());
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    std::size_t at = 0;
    while (at + 12 <= got) {
      const std::uint32_t crc = get_u32(&bytes[at]);
      const std::uint64_t klen = get_u32(&bytes[at + 4]), vlen = get_u32(&bytes[at + 8]);
      const std::uint64_t total = 12 + klen + vlen;
      if (at + total > got || crc_of(&bytes[at + 4], total - 4) != crc) break;
      std::string key(reinterpret_cast<const char*>(&bytes[at + 12]), klen);
      map.insert_or_assign(std::move(key), IVec(std::span<const std::uint8_t>(&bytes[at + 12 + klen], vlen)));
      at += total;
    }
    if (at != bytes.size()) {
      LOG_DEBUG("dravo::standin", "cutting the log from {} to {} bytes", bytes.size(), at);
      if (::ftruncate(log.fd, static_cast<off_t>(at)) != 0 || ::fdatasync(log.fd) != 0)
        return tl::unexpected(last_io());
    }
    appended = at;
    durable.store(at, std::memory_order_release);
    return {};
  }
};

struct TreeState {
  std::shared_ptr<Engine> engine;
};

struct DbState {
  std::shared_ptr<Engine> engine;
};

struct IterState {
  std::shared_ptr<Engine> engine;
  std::string prefix;
  std::optional<std::string> last;  // the key returned last
};

}  // namespace detail

tl::expected<Db, Error> Config::open() const {
  const Inner& in = inner();
  if (auto v = in.validate(); !v) return tl::unexpected(v.error());
  const std::filesystem::path dir = in.get_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected(Error::io_errno(ec.value()));

  auto engine = std::make_shared<detail::Engine>();
  const std::filesystem::path lock_path = dir / "db";
  engine->lock_file = detail::Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (engine->lock_file.fd < 0) return tl::unexpected(detail::last_io());
  if (::flock(engine->lock_file.fd, LOCK_EX | LOCK_NB) != 0) {
    const IoError cause = IoError::from_errno(errno);
    return tl::unexpected(Error::io(IoError::custom(
        cause.kind(), fmt::format("could not acquire lock on {}: {}", debug_quoted(lock_path.string()), cause.debug()))));
  }
  const std::filesystem::path log_path = dir / "standin.log";
  engine->log = detail::Fd(::open(log_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (engine->log.fd < 0) return tl::unexpected(detail::last_io());
  if (auto r = engine->replay(); !r) return tl::unexpected(r.error());
  if (in.flush_every_ms) {
    const std::uint64_t every = std::max<std::uint64_t>(*in.flush_every_ms, 1);
    detail::Engine* raw = engine.get();
    engine->flusher = std::thread([raw, every] { raw->run_flusher(every); });
  }
  auto tree = std::make_shared<detail::TreeState>(detail::TreeState{engine});
  auto db = std::make_shared<detail::DbState>(detail::DbState{engine});
  return Db(std::move(tree), std::move(db));
}

tl::expected<std::optional<IVec>, Error> Tree::insert(Bytes key, IVec value) const {
  return state_->engine->insert(key, std::move(value));
}

tl::expected<std::optional<IVec>, Error> Tree::get(Bytes key) const {
  LOG_TRACE("dravo::tree", "getting key {}", debug_bytes(key));
  const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
  std::shared_lock lock(state_->engine->map_mutex);
  auto it = state_->engine->map.find(k);
  if (it == state_->engine->map.end()) return std::optional<IVec>();
  return std::optional<IVec>(it->second);
}

tl::expected<std::uint64_t, Error> Tree::flush() const { return state_->engine->flush(); }

Iter Tree::scan_prefix(Bytes prefix) const {
  auto st = std::make_shared<detail::IterState>();
  st->engine = state_->engine;
  st->prefix.assign(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  return Iter(std::move(st));
}

tl::expected<std::optional<std::pair<IVec, IVec>>, Error> Iter::next() {
  auto& st = *state_;
  std::shared_lock lock(st.engine->map_mutex);
  const auto& map = st.engine->map;
  auto it = st.last ? map.upper_bound(*st.last) : map.lower_bound(st.prefix);
  if (it == map.end() || !std::string_view(it->first).starts_with(st.prefix)) return std::nullopt;
  st.last = it->first;
  return std::optional<std::pair<IVec, IVec>>(std::in_place, IVec(std::string_view(it->first)), it->second);
}

}  // namespace dravo
