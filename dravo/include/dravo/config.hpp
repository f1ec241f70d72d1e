// The engine's configuration record. Reached through the shared handle dravo::Config
// (dravo/dravo.hpp); immutable once an open has validated it, so it is read without locks.
#pragma once

#include <cstdint>
#include <dravo/error.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace dravo {

namespace detail {
// The sticky global error slot of an open database (first background I/O failure).
class GlobalErrorSlot;
}  // namespace detail

// Read by nothing but the debug form.
enum class Mode : std::uint8_t { LowSpace = 0, HighThroughput = 1 };

inline constexpr const char* kDefaultPath = "default.dravo";
// On-disk format version, from the engine's package version "0.34.7".
inline constexpr const char* kPackageVersion = "0.34.7";

// Fields in declared order, with the engine's defaults.
struct Inner {
  std::uint64_t cache_capacity = 1073741824;
  std::optional<std::uint64_t> flush_every_ms = 500;  // absent: no "log flusher" thread
  std::uint64_t segment_size = 524288;                // power of two, 256 ..= 16 MiB
  std::filesystem::path path = kDefaultPath;
  bool create_new = false;
  Mode mode = Mode::LowSpace;
  bool temporary = false;
  bool use_compression = false;  // true is refused by validate()
  std::int32_t compression_factor = 5;
  bool print_profile_on_drop = false;
  std::uint64_t idgen_persist_interval = 1000000;
  std::pair<std::uint64_t, std::uint64_t> version;
  std::filesystem::path tmp_path;  // fresh for every record made by the default constructor
  // Copies of the record share one slot.
  std::shared_ptr<detail::GlobalErrorSlot> global_error;
  // Open for reading only (Config::read_only); not part of the debug form.
  bool read_only = false;

  // The defaults; generates tmp_path and an empty global error slot.
  Inner();
  Inner(const Inner&) = default;
  Inner& operator=(const Inner&) = default;
  // Teardown of a record: with `temporary` set, removes the folder of get_path() and all in it.
  ~Inner();

  // The checks of an open, in their fixed order; the first failure is Unsupported with its text.
  tl::expected<void, Error> validate() const;

  // The folder the database lives in: tmp_path when temporary and path is still "default.dravo",
  // else path.
  std::filesystem::path get_path() const;

  // Inner { cache_capacity: ..., ..., global_error: Atomic { raw: 0x0, tag: 0 } }
  std::string debug() const;
};

// "/dev/shm/pagecache.tmp." + decimal of T * 2^48 + P * 2^16 + C (wall-clock ns, pid, counter).
std::filesystem::path generate_tmp_path();

// (major, minor) read from a "major.minor.patch" version text.
std::pair<std::uint64_t, std::uint64_t> parse_version(std::string_view text);

}  // namespace dravo
