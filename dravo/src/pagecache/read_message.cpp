/*
 * Reads one log message and sorts it into a LogMessageRead variant. read_message takes a window of
 * bytes, decodes the header and bounds its length, gets the body from the window or by a second
 * read, then checks checksum and segment number before acting on the kind. Only the blob kinds go
 * on to read a blob as well. Damage found by these checks comes back as ReadCorrupted, while
 * failed reads and an undecodable header are errors.
 */
#include "pagecache/read_message.hpp"

#include <array>

#include "fatal.hpp"
#include "log_targets.hpp"
#include "logging/log.hpp"
#include "pagecache/blob_read.hpp"
#include "serialization.hpp"

namespace dravo::pagecache {

namespace {

constexpr std::size_t kWindow = 128;

}  // namespace

std::string log_message_read_debug(const LogMessageRead& read) {
  struct V {
    std::string operator()(const ReadInline& r) const {
      return fmt::format("Inline({}, {}, {})", r.header.debug(), debug_bytes(r.body), r.inline_len);
    }
    std::string operator()(const ReadBlob& r) const {
      return fmt::format("Blob({}, {}, {}, {})", r.header.debug(), debug_bytes(r.body), r.blob_lsn,
                         r.inline_len);
    }
    std::string operator()(const ReadCanceled& r) const {
      return fmt::format("Canceled({})", r.inline_len);
    }
    std::string operator()(const ReadCap& r) const {
      return fmt::format("Cap(SegmentNumber({}))", r.segment_number);
    }
    std::string operator()(const ReadCorrupted&) const { return "Corrupted"; }
    std::string operator()(const ReadDanglingBlob& r) const {
      return fmt::format("DanglingBlob({}, {}, {})", r.header.debug(), r.blob_lsn, r.inline_len);
    }
    std::string operator()(const ReadBatchManifest& r) const {
      return fmt::format("BatchManifest({}, {})", r.lsn, r.inline_len);
    }
  };
  return std::visit(V{}, read);
}

tl::expected<LogMessageRead, Error> read_message(const PositionedReader& reader, LogOffset lid,
                                                 SegmentNumber expected, std::uint64_t segment_size,
                                                 const std::filesystem::path& db_folder) {
  const LogOffset seg_start = lid - lid % segment_size;
  const LogOffset seg_end = seg_start + segment_size;
  LOG_TRACE(kLoggerLog, "reading message from segment: {} at lid: {}", seg_start / segment_size,
            lid);
  DRAVO_ASSERT(seg_start + 20 <= lid);
  // At least 32 bytes must remain: with 512-byte segments, lid 480 is accepted and 481 stops the
  // process.
  if (seg_end - lid < 32) fatal("tried to read a message from the red zone");

  // Starts zeroed, so where the data ends early the rest of the window is zeros and not stray
  // bytes; the count read is not used.
  std::array<std::uint8_t, kWindow> window{};
  if (auto got = reader.read_at_most(lid, window); !got) return tl::unexpected(got.error());

  auto decoded = decode_message_header(window);
  if (!decoded) return tl::unexpected(Error::corruption());
  const MessageHeader header = decoded->first;
  const std::size_t header_len = decoded->second;
  LOG_TRACE(kLoggerLog, "read message header at lid {}: {}", lid, header.debug());

  const std::uint64_t max_len = seg_end - lid - header_len;
  // Checked before the body is allocated, so a damaged length cannot ask for more than the rest of
  // the segment. With 512-byte segments, lid 400 and a 20-byte header, len may be at most 92.
  if (header.len > max_len) {
    LOG_TRACE(kLoggerLog, "read a corrupted message with impossibly long length {}",
              header.debug());
    return ReadCorrupted{};
  }
  if (header.kind == MessageKind::Corrupted) {
    LOG_TRACE(kLoggerLog, "read a corrupted message with Corrupted MessageKind: {}",
              header.debug());
    return ReadCorrupted{};
  }

  std::vector<std::uint8_t> body(static_cast<std::size_t>(header.len));
  // With a 20-byte header, bodies of up to 108 bytes are already in the window; longer ones are
  // read again from their first byte.
  if (kWindow - header_len >= header.len) {
    std::copy_n(window.begin() + static_cast<std::ptrdiff_t>(header_len), body.size(),
                body.begin());
  } else if (auto r = reader.read_exact(lid + header_len, body); !r) {
    return tl::unexpected(r.error());
  }

  // Takes in the header bytes as well as the body, so the header fields below are acted on only
  // once it matches.
  if (message_crc(std::span(window).first(header_len), body) != header.crc32) {
    LOG_TRACE(kLoggerLog, "read a message with a bad checksum with header {}", header.debug());
    return ReadCorrupted{};
  }
  const auto inline_len = static_cast<std::uint32_t>(header_len + header.len);

  // Tested after the checksum: a message left from an earlier use of the slot can be intact and
  // still not belong here.
  if (header.segment_number != expected) {
    LOG_DEBUG(kLoggerLog, "header {} does not contain expected segment_number SegmentNumber({})",
              header.debug(), expected);
    return ReadCorrupted{};
  }

  switch (header.kind) {
    case MessageKind::Canceled:
      LOG_TRACE(kLoggerLog, "read failed of len {}", header.len);
      return ReadCanceled{inline_len};
    case MessageKind::Cap:
      LOG_TRACE(kLoggerLog, "read pad in segment number SegmentNumber({})", header.segment_number);
      return ReadCap{header.segment_number};
    case MessageKind::BatchManifest:
      // Sound checksum but a body no writer of ours produces: not taken as valid.
      if (body.size() != 8) return ReadCorrupted{};
      return ReadBatchManifest{static_cast<Lsn>(get_u64_le(body.data())), inline_len};
    case MessageKind::BlobMeta:
    case MessageKind::BlobNode:
    case MessageKind::BlobLink: {
      if (body.size() != 8) return ReadCorrupted{};
      const auto blob_lsn = static_cast<Lsn>(get_u64_le(body.data()));
      auto blob = read_blob(db_folder, blob_lsn);
      if (blob) {
        // The blob carries a kind of its own, which must agree with the message that points to it.
        if (blob->kind != header.kind) return ReadCorrupted{};
        LOG_TRACE(kLoggerLog,
                  "read a successful blob message for blob {} in segment number SegmentNumber({})",
                  blob_lsn, header.segment_number);
        return ReadBlob{header, std::move(blob->body), blob_lsn, inline_len};
      }
      // Only a missing file is a result of its own, which the caller can judge; other failures of
      // read_blob stay errors.
      const base::IoError* io = blob.error().io_error();
      if (io != nullptr && io->kind() == base::IoErrorKind::NotFound) {
        LOG_DEBUG(kLoggerLog,
                  "underlying blob file not found for blob {} in segment number SegmentNumber({})",
                  blob_lsn, header.segment_number);
        return ReadDanglingBlob{header, blob_lsn, inline_len};
      }
      LOG_DEBUG(kLoggerLog, "failed to read blob: {}", blob.error().debug());
      return tl::unexpected(blob.error());
    }
    case MessageKind::Free:
    case MessageKind::Counter:
    case MessageKind::InlineMeta:
    case MessageKind::InlineNode:
    case MessageKind::InlineLink:
      LOG_TRACE(kLoggerLog, "read a successful inline message");
      return ReadInline{header, std::move(body), inline_len};
    // Already returned above, before the body was read; listed so that the switch names this kind
    // too.
    case MessageKind::Corrupted:
      break;
  }
  return ReadCorrupted{};
}

}  // namespace dravo::pagecache
