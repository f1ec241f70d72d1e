#include "vesko-sync/codec.hpp"

#include <algorithm>

#include "streamed_response.hpp"
#include "vesko-sync/answer_budget.hpp"

namespace vesko::sync {

using core::JsonError;

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <class T>
StreamResult<T> decoded(tl::expected<T, JsonError> m) {
  if (!m) return tl::unexpected(StreamError(std::move(m.error())));
  return std::move(*m);
}

// Writers reserve this much first; a message grows the buffer from there.
constexpr std::size_t kWriteStart = 128;

// Room for a whole Chunks answer up front, so that writing it never moves what was written.
std::size_t room_for(const SyncResponse& m) {
  const auto* chunks = m.get<SyncResponse::Chunks>();
  if (!chunks) return kWriteStart;
  std::size_t n = kChunksEnvelope;
  for (const auto& c : chunks->chunks) n += chunk_json_bound(c.data.size());
  return n;
}
std::size_t room_for(const SyncRequest&) { return kWriteStart; }

template <class M>
std::string encode_any(const M& message) {
  std::string out;
  out.reserve(room_for(message));
  write_json(message, out);
  return out;
}

}  // namespace

StreamError::StreamError(JsonError json)
    : io_(base::IoError::custom(base::IoErrorKind::InvalidData, json.display(), json.debug())),
      json_(std::move(json)) {}

std::string StreamError::display() const { return io_.display(); }

std::string StreamError::debug() const { return io_.debug(); }

StreamResult<std::string> read_to_end(ByteStream& stream, std::size_t cap) {
  std::string buffer;
  // Grows as data arrives; each read asks for at most what the cap still allows.
  std::size_t chunk = 8 * 1024;
  while (buffer.size() < cap) {
    const std::size_t want = std::min(chunk, cap - buffer.size());
    const std::size_t start = buffer.size();
    buffer.resize(start + want);
    auto n = stream.read({reinterpret_cast<std::uint8_t*>(buffer.data()) + start, want});
    if (!n) return tl::unexpected(StreamError(std::move(n.error())));
    buffer.resize(start + *n);
    if (*n == 0) break;
    if (*n == want) chunk = std::min<std::size_t>(chunk * 2, 4u * 1024 * 1024);
  }
  return buffer;
}

StreamResult<void> write_all_and_close(ByteStream& stream, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = stream.write(bytes);
    if (!n) return tl::unexpected(StreamError(std::move(n.error())));
    if (*n == 0)
      return tl::unexpected(StreamError(
          base::IoError::custom(base::IoErrorKind::WriteZero, "failed to write whole buffer")));
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  if (auto c = stream.close_write(); !c) return tl::unexpected(StreamError(std::move(c.error())));
  return {};
}

std::string SyncCodec::encode(const SyncRequest& message) { return encode_any(message); }
std::string SyncCodec::encode(const SyncResponse& message) { return encode_any(message); }

StreamResult<SyncRequest> SyncCodec::decode_request(std::span<const std::uint8_t> text) {
  return decoded(sync::read_request(text));
}

StreamResult<SyncResponse> SyncCodec::decode_response(std::span<const std::uint8_t> text) {
  return decoded(sync::read_response(text));
}

StreamResult<SyncRequest> SyncCodec::read_request(std::string_view, ByteStream& stream) const {
  auto text = read_to_end(stream, MAX_MESSAGE_SIZE);
  if (!text) return tl::unexpected(std::move(text.error()));
  return decode_request(bytes_of(*text));
}

StreamResult<SyncResponse> SyncCodec::read_response(std::string_view, ByteStream& stream) const {
  auto text = read_to_end(stream, MAX_MESSAGE_SIZE);
  if (!text) return tl::unexpected(std::move(text.error()));
  return decode_response(bytes_of(*text));
}

StreamResult<void> SyncCodec::write_request(std::string_view, ByteStream& stream, SyncRequest message) const {
  const std::string text = encode(message);
  return write_all_and_close(stream, bytes_of(text));
}

StreamResult<void> SyncCodec::write_response(std::string_view, ByteStream& stream, SyncResponse message) const {
  const std::string text = encode(message);
  return write_all_and_close(stream, bytes_of(text));
}

// ---- the p2p stack's shape ----

namespace {

template <class M>
tl::expected<void, base::IoError> encode_wire(std::any& value, p2p::Bytes& out) {
  auto* m = std::any_cast<M>(&value);
  if (!m)
    return tl::unexpected(
        base::IoError::custom(base::IoErrorKind::InvalidData, "not a sync message"));
  out.reserve(out.size() + room_for(*m));
  write_json(*m, out);
  return {};
}

}  // namespace

tl::expected<void, base::IoError> SyncWireCodec::encode_request(std::any request, p2p::Bytes& out) {
  return encode_wire<SyncRequest>(request, out);
}

tl::expected<void, base::IoError> SyncWireCodec::encode_response(std::any response,
                                                                 p2p::Bytes& out) {
  auto encoded = encode_wire<SyncResponse>(response, out);
  if (blobs_) {
    if (auto* m = std::any_cast<SyncResponse>(&response); m) {
      if (auto* chunks = m->get<SyncResponse::Chunks>()) {
        for (auto& c : chunks->chunks) blobs_->give_back(std::move(c.data));
      }
    }
  }
  return encoded;
}

tl::expected<std::any, base::IoError> SyncWireCodec::decode_request(p2p::ByteView bytes) {
  auto m = SyncCodec::decode_request(bytes);
  if (!m) return tl::unexpected(m.error().io());
  return std::any(std::move(*m));
}

tl::expected<std::any, base::IoError> SyncWireCodec::decode_response(p2p::ByteView bytes) {
  auto m = SyncCodec::decode_response(bytes);
  if (!m) return tl::unexpected(m.error().io());
  return std::any(std::move(*m));
}

std::unique_ptr<p2p::ResponseDecoder> SyncWireCodec::response_decoder() {
  return std::make_unique<StreamedResponse>(pulled_);
}

}  // namespace vesko::sync
