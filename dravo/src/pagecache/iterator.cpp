/*
 * Reads a log back from its segments: finds which slots hold usable segments, picks the unbroken
 * run at the tail, and replays the messages in Lsn order. LogIter works through a map from segment
 * Lsn to file offset, lowest first, loading one whole segment into memory and decoding messages
 * from that buffer until it is used up. The position cur_lsn_ and the loaded segment's
 * segment_base_ drive this: clearing segment_base_ makes the next round load the next segment.
 * Canceled messages, batch manifests and dangling blobs are passed over inside next(), and the
 * first unreadable message is kept as damage.
 */
#include "pagecache/iterator.hpp"

#include <array>
#include <limits>

#include "log_targets.hpp"
#include "logging/log.hpp"
#include "pagecache/log_damage.hpp"
#include "pagecache/parallel_io_unix.hpp"
#include "pagecache/read_message.hpp"
#include "serialization.hpp"

namespace dravo::pagecache {

namespace {

Error other(const char* message) {
  return Error::io(base::IoError::custom(base::IoErrorKind::Other, message));
}

// How far a read moves cur_lsn, for the kinds that move it.
std::optional<std::uint32_t> advance_of(const LogMessageRead& read) {
  return std::visit(
      [](const auto& r) -> std::optional<std::uint32_t> {
        if constexpr (requires { r.inline_len; }) {
          return r.inline_len;
        } else {
          return std::nullopt;
        }
      },
      read);
}

std::string opt_lsn_debug(std::optional<Lsn> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

// Fails only when the bytes can't be read or decoded. A checksum mismatch or an Lsn below the file
// offset is just logged, so the caller has to look at ok and lsn itself before relying on the
// header.
tl::expected<SegmentHeader, Error> read_segment_header(io::File& file, LogOffset lid) {
  LOG_TRACE(kLoggerLog, "reading segment header at {}", lid);
  std::array<std::uint8_t, SEG_HEADER_LEN> bytes{};
  if (auto r = io::read_exact_at(file, bytes, lid); !r) return tl::unexpected(Error::io(r.error()));
  auto header = decode_segment_header(bytes);
  if (!header) return tl::unexpected(header.error());
  if (!header->ok) {
    // The checksum covers the 16 bytes after the first four, which hold the stored value XORed
    // with kCrcXor; the XOR is undone for the log line.
    std::uint32_t computed = crc32(std::span<const std::uint8_t>(bytes).subspan(4, 16));
    LOG_DEBUG(kLoggerLog, "segment with lsn {} had computed crc {}, but stored crc {}", header->lsn,
              computed, get_u32_le(bytes.data()) ^ kCrcXor);
  }
  if (header->lsn < 0 || static_cast<LogOffset>(header->lsn) < lid) {
    LOG_DEBUG(kLoggerLog,
              "segment had lsn {} but we expected something greater, as the base lid is {}",
              header->lsn, lid);
  }
  return header;
}

// Judges one slot at startup. An unreadable header counts as a slot without a usable segment, not
// as an error, so a scan can go on to other slots.
std::optional<std::pair<LogOffset, SegmentHeader>> scan_segment_header(io::File& file,
                                                                       std::uint64_t segment_size,
                                                                       std::uint64_t slot,
                                                                       Lsn min_lsn) {
  LogOffset lid = slot * segment_size;
  auto header = read_segment_header(file, lid);
  if (!header) {
    LOG_TRACE("dravo::pagecache::segment", "SA could not read header at lid {} during startup: {}",
              lid, header.error().debug());
    return std::nullopt;
  }
  LOG_TRACE("dravo::pagecache::segment", "SA scanned header at lid {} during startup: {}", lid,
            header->debug());
  // The largest Lsn is never written by the log: a header naming it is damage that passed the
  // checksum by chance, so it is not used.
  if (header->ok && header->lsn >= min_lsn && header->lsn != std::numeric_limits<Lsn>::max()) {
    return std::pair{lid, *header};
  }
  LOG_TRACE("dravo::pagecache::segment", "not using segment at lid {}, ok: {} lsn: {} min lsn: {}",
            lid, header->ok, header->lsn, min_lsn);
  return std::nullopt;
}

// Recovers the Lsn of a segment whose own header is unusable from the first message behind it,
// since a message carries its segment number: number 3 with 1024-byte segments gives Lsn 3072. Any
// doubt about that message gives nullopt.
std::optional<Lsn> lsn_behind_broken_header(io::File& file, std::uint64_t segment_size,
                                            LogOffset lid) {
  std::vector<std::uint8_t> bytes(SEG_HEADER_LEN + MAX_MSG_HEADER_LEN, 0);
  auto got = io::pread_all(file, bytes, lid);
  // Near the end of the file the read may be short. With nothing beyond the segment header there
  // is no message to ask; a partly read message header is decoded with zeros in its missing bytes.
  if (!got || *got <= SEG_HEADER_LEN) return std::nullopt;
  auto decoded =
      decode_message_header(std::span<const std::uint8_t>(bytes).subspan(SEG_HEADER_LEN));
  if (!decoded || decoded->first.kind == MessageKind::Corrupted) return std::nullopt;
  const auto& [h, hl] = *decoded;
  // Bounds the length before it sizes the buffer below. The subtraction keeps h.len out of any
  // sum, so a huge damaged length can't wrap around and pass.
  if (h.len > segment_size - SEG_HEADER_LEN - hl) return std::nullopt;
  bytes.assign(static_cast<std::size_t>(SEG_HEADER_LEN + hl + h.len), 0);
  // Now the whole message is read, and a file that ends inside it fails here. Only a message that
  // proves intact may vouch for the segment number.
  if (auto r = io::read_exact_at(file, bytes, lid); !r) return std::nullopt;
  if (!message_intact_at(bytes, SEG_HEADER_LEN, h.segment_number, segment_size))
    return std::nullopt;
  return static_cast<Lsn>(h.segment_number * segment_size);
}

// Collects segments from tail_start_lsn on for as long as each starts exactly where the one before
// ended. With size 100, start 200 and segments at 100, 200, 300 and 500, the result holds 200 and
// 300, and missing is 400. A gap shows only when a later segment exists; running out of segments
// leaves missing as it was.
ContiguousTail contiguous_tail(const std::map<Lsn, LogOffset>& ordering, Lsn tail_start_lsn,
                               std::uint64_t segment_size) {
  ContiguousTail out;
  Lsn expected = tail_start_lsn;
  for (auto it = ordering.lower_bound(tail_start_lsn); it != ordering.end(); ++it) {
    if (it->first != expected) {
      LOG_DEBUG(kIteratorLog, "failed to find expected segment at lsn {}, tear detected", expected);
      out.missing = expected;
      break;
    }
    out.segments.emplace_back(it->first, it->second);
    expected = it->first + static_cast<Lsn>(segment_size);
  }
  return out;
}

LogIter::LogIter(std::shared_ptr<io::File> file, std::uint64_t segment_size,
                 std::filesystem::path db_folder, std::map<Lsn, LogOffset> segments,
                 std::optional<Lsn> max_lsn, bool skip_corrupted)
    : file_(std::move(file)),
      segment_size_(segment_size),
      db_folder_(std::move(db_folder)),
      segments_(std::move(segments)),
      max_lsn_(max_lsn),
      skip_corrupted_(skip_corrupted) {}

// Loads the lowest remaining segment. The iterator's members change only after every check and
// read has succeeded, so a failure leaves the segment in the map and a repeated call tries it
// again.
tl::expected<void, Error> LogIter::read_segment() {
  if (segments_.empty()) return tl::unexpected(other("no segments remaining to iterate over"));
  auto [lsn, offset] = *segments_.begin();
  if (max_lsn_ && lsn > *max_lsn_)
    return tl::unexpected(other("next segment is above our configured max_lsn"));
  // Callers hand over only segments at or after the point already reached; an earlier one would
  // replay old messages over newer ones, so it is refused rather than read.
  if (lsn + static_cast<Lsn>(segment_size_) < cur_lsn_.value_or(0)) {
    LOG_DEBUG(kIteratorLog, "segment at lsn {} lies before the iterator position {}", lsn,
              cur_lsn_.value_or(0));
    return tl::unexpected(Error::corruption());
  }
  LOG_TRACE(kIteratorLog, "LogIter::read_segment lsn: {} cur_lsn: {}", lsn,
            opt_lsn_debug(cur_lsn_));
  auto header = read_segment_header(*file_, offset);
  if (!header) return tl::unexpected(header.error());
  if (offset % segment_size_ != 0) {
    LOG_DEBUG(kIteratorLog, "segment offset not divisible by segment length");
    return tl::unexpected(Error::corruption());
  }
  if (header->lsn < 0 || static_cast<std::uint64_t>(header->lsn) % segment_size_ != 0) {
    LOG_DEBUG(kIteratorLog,
              "expected a segment header lsn that is divisible by the segment_size ({}) instead it "
              "was {}",
              segment_size_, header->lsn);
    return tl::unexpected(Error::corruption());
  }
  // The map says which segment this slot should hold. A header naming another Lsn means the slot's
  // content belongs elsewhere in the log, and replaying it would break the order.
  if (header->lsn != lsn) {
    LOG_DEBUG(kIteratorLog, "segment header lsn ({}) != expected lsn ({})", header->lsn, lsn);
    return tl::unexpected(other("encountered torn segment"));
  }
  LOG_TRACE(kIteratorLog, "read segment header {}", header->debug());
  std::vector<std::uint8_t> bytes(segment_size_);
  auto n = io::pread_all(*file_, bytes, offset);
  if (!n) return tl::unexpected(Error::io(n.error()));
  LOG_TRACE(kIteratorLog, "setting stored segment buffer length to {} after read", *n);
  // A file that ends inside the segment gives fewer bytes; trimming the buffer keeps the unread
  // zeros from being taken for log content.
  bytes.resize(*n);
  // The position now comes from the header, not from where the last segment stopped, so whatever
  // was left unread there is skipped.
  cur_lsn_ = header->lsn + static_cast<Lsn>(SEG_HEADER_LEN);
  segment_buffer_ = std::move(bytes);
  segment_base_ = offset;
  segments_.erase(segments_.begin());
  return {};
}

// Keeps the first damage only. With skip_corrupted_ the iteration runs on and may meet more, but
// the earliest position is where the log stopped being intact.
void LogIter::note_damage(Lsn lsn, LogOffset lid, bool certain) {
  if (damage_) return;
  damage_ = LogDamage{lsn, lid, certain};
  LOG_DEBUG(kIteratorLog, "message at lid {} lsn {} does not read intact{}", lid, lsn,
            certain ? ", and a sound message follows it: damage" : "");
}

// Returns the next inline or blob message, or nullopt at the end. Running out of segments and
// failing to read one both end it the same way; unreadable messages also leave a record through
// note_damage.
std::optional<LogItem> LogIter::next() {
  const auto seg = static_cast<Lsn>(segment_size_);
  // Bounded by the messages of the segments handed over: each round either advances cur_lsn,
  // drops the segment, or ends.
  for (;;) {
    Lsn position = cur_lsn_.value_or(0);
    Lsn seg_start = position - position % seg;
    // Before the first load the position counts as 0, which lies inside a segment header and so
    // forces a load. The same happens when a message ended exactly at the segment's end, or when
    // fewer than 32 bytes remain: with 1024-byte segments, offset 992 is still read and 993 is
    // not.
    if (position < seg_start + static_cast<Lsn>(SEG_HEADER_LEN) ||
        position > seg_start + seg - 32) {
      segment_base_.reset();
    }
    if (!segment_base_) {
      if (auto r = read_segment(); !r) {
        LOG_DEBUG(kIteratorLog, "unable to load new segment: {}", r.error().debug());
        return std::nullopt;
      }
    }
    // Needed even though read_segment checks the segment's start: a max_lsn_ equal to that start
    // passes there, but the first message behind the header is already above it. A message exactly
    // at max_lsn_ is still read.
    if (max_lsn_ && cur_lsn_ && *cur_lsn_ > *max_lsn_) {
      LOG_DEBUG(kIteratorLog, "hit max_lsn {} in iterator, stopping", *max_lsn_);
      return std::nullopt;
    }
    const Lsn lsn = *cur_lsn_;
    // Lsn and file offset differ because a segment may sit in any slot. With 1024-byte segments,
    // Lsn 2100 is byte 52 of segment number 2; if that segment is loaded from offset 8192, lid is
    // 8244.
    const LogOffset lid = *segment_base_ + static_cast<LogOffset>(lsn % seg);
    const auto expected = static_cast<SegmentNumber>(lsn / seg);
    SegmentBufferReader reader(segment_buffer_, *segment_base_);
    auto read = read_message(reader, lid, expected, segment_size_, db_folder_);
    const std::uint64_t in_segment = static_cast<std::uint64_t>(lsn % seg);
    if (!read) {
      LOG_DEBUG(kIteratorLog,
                "failed to read log message at lid {} with expected lsn {} during iteration: {}",
                lid, lsn, read.error().display());
      // A sound message whose blob file does not read: the blob was complete before its message
      // could reach the log, so this is damage when the log goes on behind it.
      auto len = intact_message_len(segment_buffer_, in_segment, expected, segment_size_);
      // Certain only if another sound message starts right where this one ends. Without one, this
      // may simply be where the log stops.
      note_damage(
          lsn, lid,
          len && message_intact_at(segment_buffer_, in_segment + *len, expected, segment_size_));
      return std::nullopt;
    }
    if (auto len = advance_of(*read); len && *len == 0) {
      // A length of zero would never move on; only damage can produce it.
      LOG_DEBUG(kIteratorLog, "zero-length message at lid {} lsn {}, stopping", lid, lsn);
      note_damage(lsn, lid, false);
      return std::nullopt;
    }
    if (auto* b = std::get_if<ReadBlob>(&*read)) {
      LOG_TRACE(kIteratorLog, "read blob flush in LogIter::next");
      // The position moves before the item is returned, so the next call starts at the following
      // message.
      cur_lsn_ = lsn + b->inline_len;
      return LogItem{log_kind_of(b->header.kind), b->header.pid, lsn,
                     DiskPointer::blob(lid, b->blob_lsn), b->inline_len};
    }
    if (auto* in = std::get_if<ReadInline>(&*read)) {
      LOG_TRACE(kIteratorLog, "read inline flush with header {} in LogIter::next",
                in->header.debug());
      cur_lsn_ = lsn + in->inline_len;
      return LogItem{log_kind_of(in->header.kind), in->header.pid, lsn, DiskPointer::inline_at(lid),
                     in->inline_len};
    }
    if (auto* m = std::get_if<ReadBatchManifest>(&*read)) {
      // The manifest names the Lsn its batch needs to be stable. If that is above max_lsn_, for
      // example 5200 against 5000, iteration ends before the batch's messages, so no part of a
      // torn batch is replayed.
      if (max_lsn_ && m->lsn > *max_lsn_) {
        LOG_DEBUG(kIteratorLog,
                  "cutting recovery short due to torn batch. required stable lsn: {} actual max "
                  "possible lsn: {}",
                  m->lsn, *max_lsn_);
        return std::nullopt;
      }
      cur_lsn_ = lsn + m->inline_len;
      continue;
    }
    if (auto* c = std::get_if<ReadCanceled>(&*read)) {
      LOG_TRACE(kIteratorLog, "read zeroed in LogIter::next");
      cur_lsn_ = lsn + c->inline_len;
      continue;
    }
    if (std::holds_alternative<ReadCorrupted>(*read)) {
      LOG_TRACE(kIteratorLog, "read corrupted msg in LogIter::next as lid {} lsn {}", lid, lsn);
      note_damage(
          lsn, lid,
          one_damaged_byte(segment_buffer_, *segment_base_, in_segment, expected, segment_size_)
              .has_value());
      // No length is taken from a corrupted message, so the start of the following one is unknown.
      // Skipping therefore gives up the rest of this segment and goes on with the next.
      if (!skip_corrupted_) return std::nullopt;
      segment_base_.reset();
      continue;
    }
    if (std::holds_alternative<ReadCap>(*read)) {
      LOG_TRACE(kIteratorLog, "read cap in LogIter::next");
      // Nothing more is read from this segment after a cap; cur_lsn_ stays put until read_segment
      // replaces it.
      segment_base_.reset();
      continue;
    }
    if (auto* d = std::get_if<ReadDanglingBlob>(&*read)) {
      LOG_DEBUG(kIteratorLog, "encountered dangling blob pointer at lsn {} ptr {}", lsn,
                DiskPointer::blob(lid, d->blob_lsn).debug());
      // The message is readable but its blob is not there to return, so it is set aside in
      // dangling_ and replay continues behind it.
      dangling_.push_back(
          DanglingBlobItem{log_kind_of(d->header.kind), d->header.pid, lsn, lid, d->blob_lsn});
      cur_lsn_ = lsn + d->inline_len;
      continue;
    }
  }
}

}  // namespace dravo::pagecache
