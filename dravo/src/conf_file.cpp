/*
 * Turns the settings a folder depends on into the bytes of "conf" and reads them back. Writing
 * builds the text and appends its CRC. Reading first splits off the CRC, whose result is reported
 * and not enforced, then collects the lines in a map and converts the three required values. The
 * first problem ends parsing with an error that has already been logged; comparing the values with
 * the running settings is left to the caller.
 */
#include "conf_file.hpp"

#include <fmt/format.h>

#include <charconv>
#include <map>

#include "base/utf8.hpp"
#include "log_targets.hpp"
#include "logging/log.hpp"
#include "pagecache/log_format.hpp"
#include "serialization.hpp"

namespace dravo {

namespace {

// Unsigned decimal, a leading "+" allowed, nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // from_chars does not accept a plus sign, so one is removed here; "+" alone then fails as empty
  // and "++5" fails in from_chars.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters and values above 2^64 - 1 are both refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

tl::unexpected<Error> corrupt_after(std::string message) {
  LOG_ERROR(kConfigLog, "{}", message);
  return tl::make_unexpected(Error::corruption());
}

}  // namespace

std::string conf_text(const Inner& c) {
  return fmt::format("segment_size: {}\nuse_compression: {}\nversion: {}.{}\n", c.segment_size,
                     c.use_compression ? "true" : "false", c.version.first, c.version.second);
}

std::vector<std::uint8_t> encode_conf_file(const Inner& c) {
  std::string text = conf_text(c);
  std::vector<std::uint8_t> out(text.begin(), text.end());
  // Computed before the buffer grows, so it covers the text alone. With a text of 58 bytes the CRC
  // fills bytes 58 to 61.
  std::uint32_t crc = pagecache::crc32(out);
  out.resize(out.size() + 4);
  put_u32_le(out.data() + text.size(), crc);
  return out;
}

// With fewer than 4 bytes the subtraction would wrap, so the length must be checked first. The
// returned text points into `file`, which has to outlive it.
ConfFileParts split_conf_file(std::span<const std::uint8_t> file) {
  auto text = file.first(file.size() - 4);
  std::uint32_t stored = get_u32_le(file.data() + file.size() - 4);
  return {text, stored, pagecache::crc32(text) == stored};
}

tl::expected<StoredConf, Error> parse_conf_text(std::span<const std::uint8_t> text) {
  std::string_view all(reinterpret_cast<const char*>(text.data()), text.size());
  std::map<std::string, std::string, std::less<>> kv;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t nl = all.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? all.size() : nl;
    std::string_view line = all.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    // A carriage return is dropped only in front of a newline; a last line without one keeps it.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!base::is_valid_utf8(line)) {
      LOG_ERROR(kConfigLog,
                "failed to parse persisted config as UTF-8. This changed in dravo version 0.29");
      return tl::make_unexpected(
          Error::unsupported("failed to open database that may have been created using a dravo "
                             "version earlier than 0.29"));
    }
    std::size_t sep = line.find(": ");
    // An empty line between others has no separator either and ends up here. The newline closing
    // the text starts no further line.
    if (sep == std::string_view::npos)
      return corrupt_after(fmt::format("failed to parse persisted config line: {}", line));
    std::string_view key = line.substr(0, sep);
    std::string_view value = line.substr(sep + 2);
    // "a: b: c" gives key "a" and value "b"; the rest is ignored.
    if (std::size_t second = value.find(": "); second != std::string_view::npos)
      value = value.substr(0, second);
    // The last of several equal keys wins.
    kv.insert_or_assign(std::string(key), std::string(value));
  }

  StoredConf out;
  // The pointers lead into kv, which must not change while they are used.
  auto need = [&](const char* key) -> const std::string* {
    auto it = kv.find(key);
    return it == kv.end() ? nullptr : &it->second;
  };
  const std::string* seg = need("segment_size");
  if (seg == nullptr)
    return corrupt_after("failed to retrieve required configuration parameter: segment_size");
  auto seg_v = parse_u64(*seg);
  if (!seg_v) return corrupt_after(fmt::format("failed to parse segment_size value: {}", *seg));
  out.segment_size = *seg_v;

  const std::string* comp = need("use_compression");
  if (comp == nullptr)
    return corrupt_after("failed to retrieve required configuration parameter: use_compression");
  if (*comp == "true") {
    out.use_compression = true;
  } else if (*comp == "false") {
    out.use_compression = false;
  } else {
    return corrupt_after(fmt::format("failed to parse use_compression value: {}", *comp));
  }

  const std::string* ver = need("version");
  if (ver == nullptr)
    return corrupt_after("failed to retrieve required configuration parameter: version");
  // Only the first two pieces count: "0.34.2" gives major 0 and minor 34. A lone "7" passes as
  // major, then fails for want of a dot.
  std::string_view v = *ver;
  std::size_t dot = v.find('.');
  std::string_view major = v.substr(0, dot);
  // Splitting always yields a first piece; an empty one fails to parse as a number.
  auto major_v = parse_u64(major);
  if (!major_v) {
    return corrupt_after(fmt::format("failed to parse major version value from line: {}", *ver));
  }
  if (dot == std::string_view::npos)
    return corrupt_after(fmt::format("failed to parse minor version value: {}", *ver));
  std::string_view rest = v.substr(dot + 1);
  std::string_view minor = rest.substr(0, rest.find('.'));
  auto minor_v = parse_u64(minor);
  if (!minor_v) {
    return corrupt_after(fmt::format("failed to parse minor version value from line: {}", *ver));
  }
  out.major = *major_v;
  out.minor = *minor_v;
  return out;
}

}  // namespace dravo
