/*
 * Turns requests and responses into bytes and tracks whether an inbound request has been answered.
 * A codec's response goes through encode_response into one buffer, which a response body then
 * hands to its reader in a single piece. The channel shares an exchange with the stream task:
 * letting go of it undecided marks the request dropped and wakes that task, so it does not wait
 * for an answer that cannot come.
 */
#include "p2p/request_response.hpp"

#include "request_exchange.hpp"

namespace p2p {

std::string RequestFailure::debug() const {
  switch (kind) {
    case FailureKind::dial_failure:
      return "DialFailure";
    case FailureKind::timeout:
      return "Timeout";
    case FailureKind::connection_closed:
      return "ConnectionClosed";
    case FailureKind::unsupported_protocols:
      return "UnsupportedProtocols";
    case FailureKind::response_omission:
      return "ResponseOmission";
    case FailureKind::io:
      return "Io(" + (io ? io->debug() : std::string()) + ")";
  }
  // Reached only with a kind outside the enumerators; the text equals that of an io failure
  // without details.
  return "Io()";
}

namespace {
// Appends rather than replaces, so bytes already in out stay in front. Needs exactly a Bytes
// inside the any; an empty any or another type fails with InvalidData and leaves out untouched.
tl::expected<void, base::IoError> append_bytes_message(std::any& m, Bytes& out) {
  if (auto* b = std::any_cast<Bytes>(&m)) {
    out.insert(out.end(), b->begin(), b->end());
    return {};
  }
  return tl::unexpected(
      base::IoError::custom(base::IoErrorKind::InvalidData, "message is not a byte vector"));
}
}  // namespace

tl::expected<void, base::IoError> BytesCodec::encode_request(std::any request, Bytes& out) {
  return append_bytes_message(request, out);
}
tl::expected<void, base::IoError> BytesCodec::encode_response(std::any response, Bytes& out) {
  return append_bytes_message(response, out);
}
tl::expected<std::any, base::IoError> BytesCodec::decode_request(ByteView bytes) {
  return std::any(Bytes(bytes.begin(), bytes.end()));
}
tl::expected<std::any, base::IoError> BytesCodec::decode_response(ByteView bytes) {
  return std::any(Bytes(bytes.begin(), bytes.end()));
}

namespace {
// A response already encoded whole.
class WholeBody final : public ResponseBody {
 public:
  explicit WholeBody(Bytes bytes) : bytes_(std::move(bytes)) {}
  tl::expected<bool, base::IoError> next(Bytes& out) override {
    if (sent_) return false;
    sent_ = true;
    // The reader gets the buffer without a copy. An empty response still yields true once, with
    // out empty, and false from the second call on.
    out.swap(bytes_);
    return true;
  }
  bool complete() const override { return sent_; }

 private:
  Bytes bytes_;
  bool sent_ = false;
};
}  // namespace

// An encoding error surfaces here, before a body exists, so no part of a failed response can be
// sent.
tl::expected<std::shared_ptr<ResponseBody>, base::IoError> Codec::response_body(std::any response) {
  Bytes bytes;
  if (auto encoded = encode_response(std::move(response), bytes); !encoded)
    return tl::unexpected(encoded.error());
  return std::make_shared<WholeBody>(std::move(bytes));
}

ResponseChannel& ResponseChannel::operator=(ResponseChannel&& other) noexcept {
  if (this != &other) {
    // The exchange held so far is dropped first, which tells its stream task that no answer will
    // come. Without the self-check, a self-move would drop the live request.
    release();
    exchange_ = std::move(other.exchange_);
  }
  return *this;
}

ResponseChannel::~ResponseChannel() { release(); }

void ResponseChannel::release() {
  if (!exchange_) return;
  // Once the request is decided, letting go of the channel must not wake the task again or turn an
  // answer into a drop.
  if (!exchange_->decided) {
    exchange_->decided = true;
    exchange_->wake.notify();
  }
  exchange_.reset();
}

bool ResponseChannel::is_open() const {
  return exchange_ && !exchange_->decided && exchange_->stream && !exchange_->stream->finished();
}

}  // namespace p2p
