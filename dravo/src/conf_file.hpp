// The "conf" file of a database folder: three text lines (segment_size, use_compression,
// version) followed by the plain CRC-32 of the text, little-endian.
#pragma once

#include <cstdint>
#include <dravo/config.hpp>
#include <dravo/error.hpp>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace dravo {

struct StoredConf {
  std::uint64_t segment_size = 0;
  bool use_compression = false;
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  friend bool operator==(const StoredConf&, const StoredConf&) = default;
};

// "segment_size: 524288\nuse_compression: false\nversion: 0.34\n"
std::string conf_text(const Inner& config);
// The text and its CRC: the whole file as written.
std::vector<std::uint8_t> encode_conf_file(const Inner& config);

inline constexpr std::size_t kMinConfFileLen = 9;  // shorter files count as empty/corrupt

struct ConfFileParts {
  std::span<const std::uint8_t> text;
  std::uint32_t stored_crc;
  bool crc_ok;
};
// Splits a file of at least kMinConfFileLen bytes into text and trailer.
ConfFileParts split_conf_file(std::span<const std::uint8_t> file);

// Parses the text leniently (CRLF, repeated keys, unknown keys, extra ": " pieces). Text that is
// not UTF-8 is Unsupported; anything else unreadable is Corruption. Failures are logged at error
// level, target "dravo::config".
tl::expected<StoredConf, Error> parse_conf_text(std::span<const std::uint8_t> text);

}  // namespace dravo
