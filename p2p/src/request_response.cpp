#include "p2p/request_response.hpp"

#include "request_exchange.hpp"

namespace p2p {

std::string RequestFailure::debug() const {
  switch (kind) {
    case FailureKind::dial_failure: return "DialFailure";
    case FailureKind::timeout: return "Timeout";
    case FailureKind::connection_closed: return "ConnectionClosed";
    case FailureKind::unsupported_protocols: return "UnsupportedProtocols";
    case FailureKind::response_omission: return "ResponseOmission";
    case FailureKind::io: return "Io(" + (io ? io->debug() : std::string()) + ")";
  }
  return "Io()";
}

namespace {
tl::expected<Bytes, base::IoError> as_bytes_message(std::any& m) {
  if (auto* b = std::any_cast<Bytes>(&m)) return std::move(*b);
  return tl::unexpected(
      base::IoError::custom(base::IoErrorKind::InvalidData, "message is not a byte vector"));
}
}  // namespace

tl::expected<Bytes, base::IoError> BytesCodec::encode_request(std::any request) { return as_bytes_message(request); }
tl::expected<Bytes, base::IoError> BytesCodec::encode_response(std::any response) { return as_bytes_message(response); }
tl::expected<std::any, base::IoError> BytesCodec::decode_request(Bytes bytes) { return std::any(std::move(bytes)); }
tl::expected<std::any, base::IoError> BytesCodec::decode_response(Bytes bytes) { return std::any(std::move(bytes)); }

ResponseChannel& ResponseChannel::operator=(ResponseChannel&& other) noexcept {
  if (this != &other) {
    release();
    exchange_ = std::move(other.exchange_);
  }
  return *this;
}

ResponseChannel::~ResponseChannel() { release(); }

void ResponseChannel::release() {
  if (!exchange_) return;
  if (!exchange_->decided) {
    exchange_->decided = true;
    exchange_->wake.notify();
  }
  exchange_.reset();
}

bool ResponseChannel::is_open() const { return exchange_ && !exchange_->decided && exchange_->stream && !exchange_->stream->finished(); }

}  // namespace p2p
