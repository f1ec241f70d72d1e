// The byte-stream seam every layer is written against: a TCP socket, a Noise channel over it,
// and each Yamux stream over that. All operations run as coroutines on the owner's executor.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <span>

#include "p2p/bytes.hpp"
#include "p2p/error.hpp"

namespace p2p {

class Conduit {
 public:
  virtual ~Conduit() = default;
  // Reads at least one byte, or 0 at the end of the peer's data.
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes all of `data` or fails.
  virtual asio::awaitable<Result<void>> write(ByteView data) = 0;
  // Writes the parts one after the other, as one write of their concatenation. By default they
  // are joined into one buffer first; a conduit that can take them apart overrides it.
  virtual asio::awaitable<Result<void>> write_parts(std::span<const ByteView> parts);
  // Bytes already received and readable without waiting.
  virtual std::size_t buffered() const { return 0; }
  // Copies what can be read without waiting into `buffer` and returns how much: 0 where nothing
  // is ready (also at the end of the peer's data, which read_some reports). Never suspends, so
  // a reader takes what has arrived without a coroutine per call; mixes freely with read_some.
  virtual Result<std::size_t> read_ready(std::span<std::uint8_t> buffer);
  // Bytes written that the peer's transport has not acknowledged yet; 0 where nobody counts.
  virtual std::size_t unacknowledged() const { return 0; }
  // Ends the writing half; the reading half stays open.
  virtual asio::awaitable<Result<void>> close_write() = 0;
  // Drops the channel at once; pending operations fail.
  virtual void abort() = 0;
};

// Reads exactly buffer.size() bytes; a premature end is an error of kind `closed`. What is
// ready is taken first without suspending.
asio::awaitable<Result<void>> read_exact(Conduit& c, std::span<std::uint8_t> buffer);

}  // namespace p2p
