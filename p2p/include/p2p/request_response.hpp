// Request-response: one request and one response per stream of one protocol, each direction
// ended by half-closing and read to its end up to a cap; a response may be written in pieces
// as it is made.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "base/io_error.hpp"
#include "p2p/bytes.hpp"

namespace p2p {

using RequestId = std::uint64_t;

enum class FailureKind {
  dial_failure,
  timeout,
  connection_closed,
  unsupported_protocols,
  io,
  response_omission
};

struct RequestFailure {
  FailureKind kind;
  std::optional<base::IoError> io;  // for FailureKind::io: a stream or codec failure
  // "DialFailure", "Timeout", "ConnectionClosed", "UnsupportedProtocols", "Io(<io debug form>)",
  // "ResponseOmission".
  std::string debug() const;
};

// The bytes of one response, made piece by piece while the pieces before are being sent, so
// that a large response is never held whole. Each call of next() runs on a thread of the
// runtime beside the swarm's strand, one call at a time; the body may be dropped on any thread.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // Appends the next piece to `out`, which comes empty (often with room kept); false once the
  // response is complete, with nothing appended.
  virtual tl::expected<bool, base::IoError> next(Bytes& out) = 0;
  // True when the piece next() last appended ends the response, asked right after that call.
  // A body that knows it lets the last piece and the stream's end leave in one write; the
  // default leaves the end to the next call of next().
  virtual bool complete() const { return false; }
};

// Turns whole messages into the bytes of one stream direction and back. Messages travel as
// std::any so the stack stays ignorant of what they are. Encoders append to `out`, which the
// stack hands over empty but often with room kept from an earlier message (so a large answer
// does not cost fresh memory each time); decoders read the bytes in place and keep no reference
// to them. Encoders and request decoders are called on the swarm's strand; response decoders on
// any thread of the runtime, several at once for several streams: an implementation must keep
// no state between calls that another stream could see.
//
// A codec may also read responses as they arrive (response_decoder): the stack then hands the
// decoder the response's bytes piece by piece, in order, beside the swarm's strand while it reads
// the next piece, and never holds the whole text; finish() comes at the end of the stream or at
// the read cap, as decode_response would be called there.
class ResponseDecoder {
 public:
  virtual ~ResponseDecoder() = default;
  // The next bytes of the response. Calls, finish() included, come one at a time, from any
  // thread; `bytes` is only valid during the call.
  virtual void feed(ByteView bytes) = 0;
  // The response the bytes fed make, or why they make none; the same as decode_response of the
  // whole text.
  virtual tl::expected<std::any, base::IoError> finish() = 0;
};

class Codec {
 public:
  virtual ~Codec() = default;
  // A decoder for one response read as it arrives, or none to have the stack read the whole
  // response before decode_response. Called on the swarm's strand.
  virtual std::unique_ptr<ResponseDecoder> response_decoder() { return nullptr; }
  virtual tl::expected<void, base::IoError> encode_request(std::any request, Bytes& out) = 0;
  virtual tl::expected<void, base::IoError> encode_response(std::any response, Bytes& out) = 0;
  virtual tl::expected<std::any, base::IoError> decode_request(ByteView bytes) = 0;
  virtual tl::expected<std::any, base::IoError> decode_response(ByteView bytes) = 0;
  // What the stack sends as a response, called on the swarm's strand. By default one piece:
  // encode_response's whole text.
  virtual tl::expected<std::shared_ptr<ResponseBody>, base::IoError> response_body(
      std::any response);
};

// Messages are Bytes as they are.
class BytesCodec final : public Codec {
 public:
  tl::expected<void, base::IoError> encode_request(std::any request, Bytes& out) override;
  tl::expected<void, base::IoError> encode_response(std::any response, Bytes& out) override;
  tl::expected<std::any, base::IoError> decode_request(ByteView bytes) override;
  tl::expected<std::any, base::IoError> decode_response(ByteView bytes) override;
};

namespace detail {
struct InboundExchange;
}

// The one-use answer path of an inbound request. Move-only; dropping it unused closes the
// stream without an answer. Use and drop it on the swarm's executor.
class ResponseChannel {
 public:
  ResponseChannel() = default;
  explicit ResponseChannel(std::shared_ptr<detail::InboundExchange> ex)
      : exchange_(std::move(ex)) {}
  ResponseChannel(ResponseChannel&&) noexcept = default;
  ResponseChannel& operator=(ResponseChannel&& other) noexcept;
  ResponseChannel(const ResponseChannel&) = delete;
  ResponseChannel& operator=(const ResponseChannel&) = delete;
  ~ResponseChannel();
  // False once the requester's stream is gone.
  bool is_open() const;

 private:
  friend class SwarmCore;
  void release();
  std::shared_ptr<detail::InboundExchange> exchange_;
};

}  // namespace p2p
