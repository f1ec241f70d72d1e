// SyncCodec: one message per direction of a stream. The writer sends the compact JSON and closes
// its writing half; the reader reads to the end of the stream, at most MAX_MESSAGE_SIZE bytes.
// No length prefix, no version, no second message. Stateless: any copy serves any stream.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "p2p/request_response.hpp"
#include "vesko-core/json_error.hpp"
#include "vesko-sync/blob_pool.hpp"
#include "vesko-sync/messages.hpp"

namespace vesko::sync {

// One direction pair of a stream, as the request-response framework hands it over.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to buffer.size() bytes; 0 only at the end of the stream (the peer closed its half).
  virtual tl::expected<std::size_t, base::IoError> read(std::span<std::uint8_t> buffer) = 0;
  // Accepts a prefix of `data`, possibly empty.
  virtual tl::expected<std::size_t, base::IoError> write(std::span<const std::uint8_t> data) = 0;
  // Flushes and tells the peer that this direction is complete.
  virtual tl::expected<void, base::IoError> close_write() = 0;
};

// An I/O failure of the codec. A text that is no valid message is of kind InvalidData and carries
// the JSON error, whose text is then the error's own text.
class StreamError {
 public:
  StreamError(base::IoError io) : io_(std::move(io)) {}
  explicit StreamError(core::JsonError json);

  base::IoErrorKind kind() const { return io_.kind(); }
  const base::IoError& io() const { return io_; }
  const core::JsonError* json() const { return json_ ? &*json_ : nullptr; }

  // "EOF while parsing a value at line 1 column 0", or the I/O error's text.
  std::string display() const;
  // Custom { kind: InvalidData, error: Error("...", line: 1, column: 0) }, or the I/O error's.
  std::string debug() const;

 private:
  base::IoError io_;
  std::optional<core::JsonError> json_;
};

template <class T>
using StreamResult = tl::expected<T, StreamError>;

class SyncCodec {
 public:
  static constexpr std::size_t MAX_MESSAGE_SIZE = 64u * 1024 * 1024;

  // The protocol name is not looked at: the codec serves the one sync protocol.
  StreamResult<SyncRequest> read_request(std::string_view protocol, ByteStream& stream) const;
  StreamResult<SyncResponse> read_response(std::string_view protocol, ByteStream& stream) const;
  StreamResult<void> write_request(std::string_view protocol, ByteStream& stream, SyncRequest message) const;
  StreamResult<void> write_response(std::string_view protocol, ByteStream& stream, SyncResponse message) const;

  // The whole text of one direction, as the steps above use them.
  static std::string encode(const SyncRequest& message);
  static std::string encode(const SyncResponse& message);
  static StreamResult<SyncRequest> decode_request(std::span<const std::uint8_t> text);
  static StreamResult<SyncResponse> decode_response(std::span<const std::uint8_t> text);
};

// Everything the stream holds up to its end or up to `cap` bytes, whichever comes first; what
// lies beyond the cap stays unread.
StreamResult<std::string> read_to_end(ByteStream& stream, std::size_t cap);
// Sends all of `bytes` ("failed to write whole buffer" when a write accepts none), then closes.
StreamResult<void> write_all_and_close(ByteStream& stream, std::span<const std::uint8_t> bytes);

// The same codec in the shape the p2p request-response stack takes: messages travel as
// SyncRequest / SyncResponse inside std::any; the stack does the stream reading under its cap.
// Given a pool, the blobs of an encoded Chunks answer go back to it for the next answer.
// Responses are read as they arrive (response_decoder); a Chunks answer in this system's own
// form holds no text, and its blobs come from `pulled` when given.
class SyncWireCodec final : public p2p::Codec {
 public:
  explicit SyncWireCodec(std::shared_ptr<BlobPool> blobs = nullptr,
                         std::shared_ptr<BlobPool> pulled = nullptr)
      : blobs_(std::move(blobs)), pulled_(std::move(pulled)) {}
  tl::expected<void, base::IoError> encode_request(std::any request, p2p::Bytes& out) override;
  tl::expected<void, base::IoError> encode_response(std::any response, p2p::Bytes& out) override;
  tl::expected<std::any, base::IoError> decode_request(p2p::ByteView bytes) override;
  tl::expected<std::any, base::IoError> decode_response(p2p::ByteView bytes) override;
  std::unique_ptr<p2p::ResponseDecoder> response_decoder() override;

 private:
  std::shared_ptr<BlobPool> blobs_;
  std::shared_ptr<BlobPool> pulled_;
};

}  // namespace vesko::sync
