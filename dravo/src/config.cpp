/*
 * Holds the settings of a database, checks them and works out which folder they lead to. Config
 * edits one shared Inner through chained setters, which is allowed only while no other handle
 * shares it. Values are taken as given until validate judges them when the database is opened.
 * get_path picks between the given and the generated folder, and the destructor relies on the same
 * choice when it removes temporary storage.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <dravo/config.hpp>
#include <dravo/dravo.hpp>
#include <system_error>

#include "base/debug_text.hpp"
#include "fatal.hpp"
#include "global_error.hpp"
#include "logging/log.hpp"
#include "metrics.hpp"

namespace dravo {

namespace {

std::atomic<std::uint64_t> g_tmp_counter{0};

// Digits are written from the end of the buffer backwards, lowest first. The largest 128-bit value
// has 39 digits, so 40 characters are enough.
std::string u128_decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  char buf[40];
  int i = sizeof buf;
  while (v > 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i, sizeof buf - static_cast<std::size_t>(i));
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Component by component, so "default.dravo/" still matches "default.dravo".
  auto ia = a.begin(), ib = b.begin();
  // A trailing slash shows up as an empty last component, which has to be skipped before the end
  // test. The comparison is purely textual: "./default.dravo" does not match "default.dravo".
  auto skip_empty = [](std::filesystem::path::iterator& it, const std::filesystem::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  while (true) {
    skip_empty(ia, a);
    skip_empty(ib, b);
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

}  // namespace

std::filesystem::path generate_tmp_path() {
  using namespace std::chrono;
  auto since_epoch = system_clock::now().time_since_epoch();
  // A clock before the epoch counts as time 0: the path only has to be fresh, and C and P keep
  // it so within this process.
  auto ns = duration_cast<nanoseconds>(since_epoch).count();
  unsigned __int128 t = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  unsigned __int128 p = static_cast<unsigned __int128>(static_cast<std::uint32_t>(::getpid()));
  // Relaxed is enough, as the counter only has to give each caller a different number.
  unsigned __int128 c = g_tmp_counter.fetch_add(1, std::memory_order_relaxed);
  // Time sits above bit 48, the 32-bit process id in bits 16 to 47 and the counter below. For t =
  // 1, p = 2, c = 3 the sum is 281474976841731. A counter beyond 65535 carries into the id bits.
  unsigned __int128 n = (t << 48) + (p << 16) + c;
  return std::filesystem::path("/dev/shm/pagecache.tmp." + u128_decimal(n));
}

// Lenient, unlike the parser for "conf": a missing or unreadable piece counts as 0 and a third
// piece is ignored. "0.34.1" gives {0, 34}, and "7" gives {7, 0}.
std::pair<std::uint64_t, std::uint64_t> parse_version(std::string_view text) {
  auto piece = [&](std::size_t& pos) {
    std::size_t end = text.find('.', pos);
    if (end == std::string_view::npos) end = text.size();
    std::uint64_t v = 0;
    std::from_chars(text.data() + pos, text.data() + end, v);
    pos = end < text.size() ? end + 1 : end;
    return v;
  };
  std::size_t pos = 0;
  std::uint64_t major = piece(pos);
  std::uint64_t minor = piece(pos);
  return {major, minor};
}

Inner::Inner()
    : version(parse_version(kPackageVersion)),
      tmp_path(generate_tmp_path()),
      global_error(std::make_shared<detail::GlobalErrorSlot>()) {}

Inner::~Inner() {
  if (print_profile_on_drop) {
    // Only builds the process-wide registry; nothing is printed.
    (void)metrics_registry_get();
  }
  // The folder removed is the one get_path names: tmp_path if the path was left at its default,
  // otherwise the folder that was set, with all its contents. Errors go into `ec` and are dropped,
  // since a destructor must not throw.
  if (temporary) {
    std::filesystem::path folder = get_path();
    LOG_DEBUG("dravo::config", "removing temporary storage file {}", folder.string());
    std::error_code ec;
    // remove_all removes a symbolic link itself, never what it points to.
    std::filesystem::remove_all(folder, ec);
  }
}

tl::expected<void, Error> Inner::validate() const {
  auto fail = [](const char* text) { return tl::make_unexpected(Error::unsupported(text)); };
  // Zero needs its own test, because 0 & (0 - 1) is 0 and would pass. 524288 & 524287 is 0, while
  // 768 & 767 is 512 and is refused.
  if (segment_size == 0 || (segment_size & (segment_size - 1)) != 0)
    return fail("segment_size should be a power of 2");
  if (segment_size < 256) {
    return fail(
        "segment_size should be hundreds of kb at minimum, and we won't start if below 256");
  }
  if (segment_size > 16777216) return fail("segment_size should be <= 16mb");
  // Turning compression on is always refused here, so a configuration that passes has it off.
  if (use_compression) return fail("the 'compression' feature must be enabled");
  if (compression_factor < 1) return fail("compression_factor must be >= 1");
  if (compression_factor > 22) return fail("compression_factor must be <= 22");
  if (idgen_persist_interval == 0) return fail("idgen_persist_interval must be above 0");
  // A temporary folder is removed when the record goes, which is a write.
  if (read_only && temporary) return fail("a read-only database cannot be temporary");
  return {};
}

std::filesystem::path Inner::get_path() const {
  // An explicitly chosen path is kept even for temporary storage; only the default one is swapped
  // for tmp_path.
  if (temporary && same_path(path, kDefaultPath)) return tmp_path;
  return path;
}

std::string Inner::debug() const {
  // The low three bits of the pointer are shown as the tag and the rest as raw: 0x1003 prints as
  // raw 0x1000, tag 3. A missing slot prints as 0.
  auto raw = reinterpret_cast<std::uintptr_t>(global_error ? global_error->raw() : nullptr);
  return fmt::format(
      "Inner {{ cache_capacity: {}, flush_every_ms: {}, segment_size: {}, path: {}, create_new: "
      "{}, mode: {}, "
      "temporary: {}, use_compression: {}, compression_factor: {}, print_profile_on_drop: {}, "
      "idgen_persist_interval: {}, version: ({}, {}), tmp_path: {}, global_error: Atomic {{ raw: "
      "{:#x}, tag: {} }} }}",
      cache_capacity,
      flush_every_ms ? fmt::format("Some({})", *flush_every_ms) : std::string("None"), segment_size,
      base::debug_quoted(path.string()), create_new,
      mode == Mode::LowSpace ? "LowSpace" : "HighThroughput", temporary, use_compression,
      compression_factor, print_profile_on_drop, idgen_persist_interval, version.first,
      version.second, base::debug_quoted(tmp_path.string()), raw & ~std::uintptr_t{7}, raw & 7);
}

Config::Config() : inner_(std::make_shared<Inner>()) {}

// The setters below get the record from here, so none of them can alter settings that another
// handle, such as an open database, still shares.
Inner& Config::unique_inner() {
  if (inner_.use_count() != 1)
    fatal("assertion failed: config must not be shared when it is changed");
  return *inner_;
}

Config& Config::path(std::filesystem::path p) {
  unique_inner().path = std::move(p);
  return *this;
}
Config& Config::cache_capacity(std::uint64_t bytes) {
  unique_inner().cache_capacity = bytes;
  return *this;
}
// An empty value means that open_db starts no periodic flusher.
Config& Config::flush_every_ms(std::optional<std::uint64_t> ms) {
  unique_inner().flush_every_ms = ms;
  return *this;
}
// Fixed once a folder has its "conf": check_or_write_conf refuses to reopen it with another size.
Config& Config::segment_size(std::uint64_t bytes) {
  unique_inner().segment_size = bytes;
  return *this;
}
// Has no effect together with read_only, where "db" is never created.
Config& Config::create_new(bool on) {
  unique_inner().create_new = on;
  return *this;
}
Config& Config::mode(Mode m) {
  unique_inner().mode = m;
  return *this;
}
Config& Config::temporary(bool on) {
  unique_inner().temporary = on;
  return *this;
}
Config& Config::use_compression(bool on) {
  unique_inner().use_compression = on;
  return *this;
}
Config& Config::compression_factor(std::int32_t factor) {
  unique_inner().compression_factor = factor;
  return *this;
}
Config& Config::print_profile_on_drop(bool on) {
  unique_inner().print_profile_on_drop = on;
  return *this;
}
Config& Config::idgen_persist_interval(std::uint64_t interval) {
  unique_inner().idgen_persist_interval = interval;
  return *this;
}

// Opening then takes a shared lock instead of an exclusive one, starts no flusher and leaves
// "conf" as it is.
Config& Config::read_only(bool on) {
  unique_inner().read_only = on;
  return *this;
}

std::string Config::debug() const { return "Config(" + inner_->debug() + ")"; }

}  // namespace dravo
