/*
 * Wraps the public engine interface for tests: opening with small settings, reading keys and whole
 * prefixes as plain strings, and generating values that can be recomputed from key and version.
 * Engine errors are turned into their display text, so callers need no engine error type.
 */
#include "support/db_fixture.hpp"

#include <fstream>
#include <iterator>

#include "support/temp_dir.hpp"

namespace dravo::test {

Config small_config(const std::filesystem::path& dir, const SmallSettings& s) {
  Config c;
  c.path(dir)
      .segment_size(s.segment_size)
      .cache_capacity(s.cache_capacity)
      .flush_every_ms(s.flush_every_ms);
  return c;
}

tl::expected<Pairs, std::string> scan_all(const Tree& tree, std::string_view prefix) {
  Pairs out;
  Iter it = tree.scan_prefix(prefix);
  // Bounded: a scan that never ends is a fault, not a slow test.
  for (std::size_t guard = 0; guard < 10'000'000; ++guard) {
    auto next = it.next();
    if (!next) return tl::unexpected(next.error().display());
    // The outer result carries an error and the inner one the pair; an empty inner result marks
    // the end of the scan.
    if (!*next) return out;
    out.emplace_back((*next)->first.to_string(), (*next)->second.to_string());
  }
  return tl::unexpected(std::string("scan did not end"));
}

tl::expected<std::optional<std::string>, std::string> get_text(const Tree& tree,
                                                               std::string_view key) {
  auto got = tree.get(key);
  if (!got) return tl::unexpected(got.error().display());
  if (!*got) return std::optional<std::string>();
  return std::optional<std::string>((*got)->to_string());
}

std::string value_for(std::string_view key, std::uint64_t version, std::size_t len) {
  // FNV-1a over the key and version seeds a xorshift stream.
  std::uint64_t h = 1469598103934665603ull;
  // The cast keeps bytes above 127 from being sign-extended where char is signed, which would
  // change the hash between platforms.
  for (char c : key) h = (h ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
  h = (h ^ version) * 1099511628211ull;
  // Xorshift never leaves the state 0, so the value would be all zero bytes.
  if (h == 0) h = 1;
  std::string v(len, '\0');
  // The length does not enter the seed, so a shorter value is a prefix of a longer one for the
  // same key and version.
  for (std::size_t i = 0; i < len; ++i) {
    h ^= h << 13;
    h ^= h >> 7;
    h ^= h << 17;
    v[i] = static_cast<char>(h & 0xFF);
  }
  return v;
}

bool served_by_standin(const std::filesystem::path& opened_dir) {
  std::error_code ec;
  // The error_code overload makes a failed lookup count as false instead of throwing.
  return std::filesystem::exists(opened_dir / "standin.log", ec);
}

bool engine_is_standin() {
  static const bool standin = [] {
    const base::TempDir scratch = make_temp_dir();
    auto db = Config().path(scratch.path()).flush_every_ms(std::nullopt).open();
    return db.has_value() && served_by_standin(scratch.path());
  }();
  return standin;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace dravo::test
