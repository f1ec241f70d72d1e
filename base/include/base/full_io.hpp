// Whole reads and writes on a descriptor. Interrupted calls (EINTR) are retried; a short transfer
// goes on from where it stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.hpp"

namespace base {

// Writes every byte. An empty buffer succeeds without a system call. A write that takes no byte
// of a non-empty rest fails with WriteZero "failed to write whole buffer" (it would never end
// otherwise); any other failure is the OS error.
IoStatus write_all(int fd, std::span<const std::uint8_t> bytes);
inline IoStatus write_all(int fd, std::string_view text) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Reads until `buf` is full or the end of the file; returns the bytes read (fewer than the
// buffer only at the end).
IoResult<std::size_t> read_full(int fd, std::span<std::uint8_t> buf);

// The whole file at `path`. A folder fails with "Is a directory".
IoResult<std::string> read_file(const std::filesystem::path& path);

}  // namespace base
