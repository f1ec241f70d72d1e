// Positioned reads of log bytes: from the file "db", or from one segment held in memory.
#pragma once

#include <cstdint>
#include <dravo/error.hpp>
#include <dravo/types.hpp>
#include <memory>
#include <span>
#include <tl/expected.hpp>

#include "file_io.hpp"

namespace dravo::pagecache {

class PositionedReader {
 public:
  virtual ~PositionedReader() = default;
  // Fills `buf` completely from `at`, or fails (an early end of data is UnexpectedEof).
  virtual tl::expected<void, Error> read_exact(LogOffset at, std::span<std::uint8_t> buf) const = 0;
  // Reads up to buf.size() bytes from `at`, stopping early at the end of the data.
  virtual tl::expected<std::size_t, Error> read_at_most(LogOffset at,
                                                        std::span<std::uint8_t> buf) const = 0;
};

// Reads "db" through the engine's file seam; an early end of file fails with "failed to fill
// whole buffer".
class FileReader final : public PositionedReader {
 public:
  explicit FileReader(std::shared_ptr<io::File> file) : file_(std::move(file)) {}
  tl::expected<void, Error> read_exact(LogOffset at, std::span<std::uint8_t> buf) const override;
  tl::expected<std::size_t, Error> read_at_most(LogOffset at,
                                                std::span<std::uint8_t> buf) const override;

 private:
  std::shared_ptr<io::File> file_;
};

// The bytes of one segment in memory; `base` is the LogOffset of bytes[0].
class SegmentBufferReader final : public PositionedReader {
 public:
  SegmentBufferReader(std::span<const std::uint8_t> bytes, LogOffset base)
      : bytes_(bytes), base_(base) {}
  tl::expected<void, Error> read_exact(LogOffset at, std::span<std::uint8_t> buf) const override;
  tl::expected<std::size_t, Error> read_at_most(LogOffset at,
                                                std::span<std::uint8_t> buf) const override;

 private:
  std::span<const std::uint8_t> bytes_;
  LogOffset base_;
};

}  // namespace dravo::pagecache
