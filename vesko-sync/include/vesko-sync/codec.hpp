// SyncCodec: one message per direction of a stream. The writer sends the compact JSON and closes
// its writing half; the reader reads to the end of the stream, at most MAX_MESSAGE_SIZE bytes of
// an answer and MAX_REQUEST_SIZE of a request. No length prefix, no version, no second message.
// Stateless: any copy serves any stream.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/io_error.hpp"
#include "p2p/request_response.hpp"
#include "vesko-core/json_error.hpp"
#include "vesko-sync/blob_pool.hpp"
#include "vesko-sync/messages.hpp"

namespace vesko::sync {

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
  // The most bytes read from one direction of a stream, what the asking side reads of an
  // answer; the stack stops there as if at the end of the stream.
  static constexpr std::size_t MAX_MESSAGE_SIZE = 64u * 1024 * 1024;
  // What the answering side reads of a request: a real one is a few kilobytes (a GetChunks of
  // a hundred hashes some 12 KB), and reading no more keeps any LAN host from making this node
  // hold the response's 64 MiB for each stream it opens.
  static constexpr std::size_t MAX_REQUEST_SIZE = 1024 * 1024;

  // The whole text of one direction.
  static std::string encode(const SyncRequest& message);
  static std::string encode(const SyncResponse& message);
  static StreamResult<SyncRequest> decode_request(std::span<const std::uint8_t> text);
  static StreamResult<SyncResponse> decode_response(std::span<const std::uint8_t> text);
};

// The codec in the shape the p2p request-response stack takes: messages travel as
// SyncRequest / SyncResponse inside std::any, and a ChunkAnswer goes out as it is read and
// encoded (chunk_answer.hpp); the stack reads each direction under the caps above, which the
// network task sets. Given a pool, the blobs of a Chunks answer go back to it for the next
// answer; given an executor, a ChunkAnswer reads its blobs ahead there. Responses are read as
// they arrive (response_decoder); a Chunks answer in this system's own form holds no text, and
// its blobs come from `pulled` when given.
class SyncWireCodec final : public p2p::Codec {
 public:
  explicit SyncWireCodec(std::shared_ptr<BlobPool> blobs = nullptr,
                         std::optional<asio::any_io_executor> read_ahead = {},
                         std::shared_ptr<BlobPool> pulled = nullptr)
      : blobs_(std::move(blobs)), read_ahead_(std::move(read_ahead)), pulled_(std::move(pulled)) {}
  tl::expected<void, base::IoError> encode_request(std::any request, p2p::Bytes& out) override;
  tl::expected<void, base::IoError> encode_response(std::any response, p2p::Bytes& out) override;
  tl::expected<std::any, base::IoError> decode_request(p2p::ByteView bytes) override;
  tl::expected<std::any, base::IoError> decode_response(p2p::ByteView bytes) override;
  tl::expected<std::shared_ptr<p2p::ResponseBody>, base::IoError> response_body(
      std::any response) override;
  std::unique_ptr<p2p::ResponseDecoder> response_decoder() override;

 private:
  std::shared_ptr<BlobPool> blobs_;
  std::optional<asio::any_io_executor> read_ahead_;
  std::shared_ptr<BlobPool> pulled_;
};

}  // namespace vesko::sync
