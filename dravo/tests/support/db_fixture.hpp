// Helpers for tests that drive the engine only through its public interface.
#pragma once

#include <cstdint>
#include <dravo/dravo.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravo::test {

// Builds run 3-10x slower under sanitizers; workloads divide their counts by this.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif

// Settings small enough that a few thousand keys split nodes, spill bodies into blob files,
// page out of the cache and roll buffers and segments.
struct SmallSettings {
  std::uint64_t segment_size = 1024;
  std::uint64_t cache_capacity = 4096;
  std::optional<std::uint64_t> flush_every_ms = std::nullopt;
};

Config small_config(const std::filesystem::path& dir, const SmallSettings& s = {});

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every pair under prefix, in the order the engine returns them; the error of the first failing
// step, as its display text, otherwise.
tl::expected<Pairs, std::string> scan_all(const Tree& tree, std::string_view prefix);

// The value under key as text (none when absent), or the display text of the engine's error.
tl::expected<std::optional<std::string>, std::string> get_text(const Tree& tree,
                                                               std::string_view key);

// Deterministic value bytes of the given length for a (key, version) pair, so a checker can
// recompute what a writer stored without being told.
std::string value_for(std::string_view key, std::uint64_t version, std::size_t len);

// True while the public interface is served by the in-memory stand-in, which keeps no engine
// files; checks of the real on-disk behaviour skip themselves there.
bool served_by_standin(const std::filesystem::path& opened_dir);
// The same, found once per process by opening a scratch folder.
bool engine_is_standin();

// Bytes of a file, empty when it cannot be read.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p);

}  // namespace dravo::test
