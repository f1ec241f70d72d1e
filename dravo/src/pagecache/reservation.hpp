// Room claimed for one log message, and the Log handle through which pages reserve it.
//
// A Reservation belongs to the thread that made it until it is completed or aborted; dropping an
// unfinished one cancels the message. The message header is in place when reserve returns; the
// caller fills the body bytes exactly, then completes.
#pragma once

#include <dravo/error.hpp>
#include <dravo/types.hpp>
#include <memory>
#include <optional>
#include <span>
#include <tl/expected.hpp>
#include <utility>

#include "pagecache/iobuf.hpp"

namespace dravo::pagecache {

// The Unsupported text every write to a database opened read-only gets.
inline constexpr const char* kReadOnlyRefusal = "read-only database";

// Bytes of a message header with these fields.
std::size_t message_header_len(std::uint64_t body_len, std::uint64_t segment_number, PageId pid);

class Reservation {
 public:
  Reservation(Reservation&& o) noexcept;
  Reservation& operator=(Reservation&&) = delete;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  // The body bytes to fill (after the header).
  std::span<std::uint8_t> body() const noexcept { return buf_.subspan(header_len_); }
  std::span<std::uint8_t> bytes() const noexcept { return buf_; }
  Lsn lsn() const noexcept { return lsn_; }
  DiskPointer pointer() const noexcept { return pointer_; }
  std::size_t header_len() const noexcept { return header_len_; }

  // Seals the checksum in and releases the writer slot; invalid messages become Canceled.
  tl::expected<std::pair<Lsn, DiskPointer>, Error> complete(bool valid = true);
  // Removes the blob file this reservation created, then completes it as not valid.
  tl::expected<std::pair<Lsn, DiskPointer>, Error> abort();

 private:
  friend class Log;
  Reservation(std::shared_ptr<IoBufs> log, IoBufRef iobuf, std::span<std::uint8_t> buf,
              DiskPointer pointer, Lsn lsn, std::size_t header_len, bool is_blob_rewrite);

  std::shared_ptr<IoBufs> log_;
  IoBufRef iobuf_;
  std::span<std::uint8_t> buf_;
  bool flushed_ = false;
  DiskPointer pointer_;
  Lsn lsn_ = 0;
  std::size_t header_len_ = 0;
  bool is_blob_rewrite_ = false;
};

// The page cache's handle on the write side. Dropping it flushes and syncs the log (unless a
// failure is stored), waits for the pool tasks and truncations still holding "db", then releases
// its share of IoBufs.
class Log {
 public:
  explicit Log(std::shared_ptr<IoBufs> iobufs) : iobufs_(std::move(iobufs)) {}
  Log(Log&&) noexcept = default;
  Log& operator=(Log&&) = delete;
  ~Log();

  // `blob_rewrite`: the Lsn of an existing blob file the message points at again. A read-only
  // log refuses every reservation with Unsupported kReadOnlyRefusal.
  tl::expected<Reservation, Error> reserve(MessageKind kind, PageId pid, std::uint64_t body_len,
                                           std::optional<Lsn> blob_rewrite = std::nullopt);
  // Everything reserved so far becomes stable; the number of Lsns the stable Lsn moved.
  tl::expected<std::size_t, Error> flush();
  tl::expected<std::size_t, Error> roll() { return roll_iobuf(*iobufs_); }

  const std::shared_ptr<IoBufs>& iobufs() const noexcept { return iobufs_; }

 private:
  std::shared_ptr<IoBufs> iobufs_;
};

tl::expected<std::size_t, Error> log_flush(Log& log);

}  // namespace dravo::pagecache
