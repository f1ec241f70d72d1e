// Reading back the one log message that starts at a LogOffset, and one page fragment at a
// DiskPointer. Reads never repair: damage is reported as Corrupted or as an error, and the caller
// decides.
#pragma once

#include <cstdint>
#include <dravo/error.hpp>
#include <dravo/types.hpp>
#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "pagecache/log_format.hpp"
#include "pagecache/parallel_io_unix.hpp"

namespace dravo::pagecache {

// The variants of one read, in declared order. inline_len is header length + body length: the
// next message starts at the message's Lsn plus it.
struct ReadInline {
  MessageHeader header;
  std::vector<std::uint8_t> body;
  std::uint32_t inline_len;
};
struct ReadBlob {
  MessageHeader header;
  std::vector<std::uint8_t> body;  // from the blob file
  Lsn blob_lsn;
  std::uint32_t inline_len;
};
struct ReadCanceled {
  std::uint32_t inline_len;
};
struct ReadCap {
  SegmentNumber segment_number;
};
struct ReadCorrupted {};
struct ReadDanglingBlob {
  MessageHeader header;
  Lsn blob_lsn;
  std::uint32_t inline_len;
};
struct ReadBatchManifest {
  Lsn lsn;
  std::uint32_t inline_len;
};

using LogMessageRead = std::variant<ReadInline, ReadBlob, ReadCanceled, ReadCap, ReadCorrupted,
                                    ReadDanglingBlob, ReadBatchManifest>;

std::string log_message_read_debug(const LogMessageRead& read);

// Reads and checks the message at `lid`. `expected` is the segment number the message must carry
// (the Lsn expected at lid / segment_size); an older one means bytes left from an earlier use of
// the slot. The caller guarantees lid lies past the segment header and outside the red zone.
tl::expected<LogMessageRead, Error> read_message(const PositionedReader& reader, LogOffset lid,
                                                 SegmentNumber expected, std::uint64_t segment_size,
                                                 const std::filesystem::path& db_folder);

}  // namespace dravo::pagecache
