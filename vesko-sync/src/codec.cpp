/*
 * Turns sync requests and responses into JSON text and back, first as plain functions, then behind
 * the p2p stack's type-erased interface. Encoding reserves room by the kind of message and lets
 * write_json fill the buffer; decoding wraps a JsonError as a StreamError, whose io() form is what
 * the p2p side returns. A ChunkAnswer leaves by its own path, as a body that produces its text in
 * pieces.
 */
#include "vesko-sync/codec.hpp"

#include <algorithm>

#include "streamed_response.hpp"
#include "vesko-sync/answer_budget.hpp"
#include "vesko-sync/chunk_answer.hpp"

namespace vesko::sync {

using core::JsonError;

namespace {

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
  // The same per-chunk bound that BatchPacer and ChunkAnswerBody count against their budgets.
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

// Members are initialised in the order they are declared, so io_ must be declared before json_: it
// reads `json`, which json_ then moves from.
StreamError::StreamError(JsonError json)
    : io_(base::IoError::custom(base::IoErrorKind::InvalidData, json.display(), json.debug())),
      json_(std::move(json)) {}

std::string StreamError::display() const { return io_.display(); }

std::string StreamError::debug() const { return io_.debug(); }

std::string SyncCodec::encode(const SyncRequest& message) { return encode_any(message); }
std::string SyncCodec::encode(const SyncResponse& message) { return encode_any(message); }

StreamResult<SyncRequest> SyncCodec::decode_request(std::span<const std::uint8_t> text) {
  return decoded(sync::read_request(text));
}

StreamResult<SyncResponse> SyncCodec::decode_response(std::span<const std::uint8_t> text) {
  return decoded(sync::read_response(text));
}

// ---- the p2p stack's shape ----

namespace {

template <class M>
tl::expected<void, base::IoError> encode_wire(std::any& value, p2p::Bytes& out) {
  auto* m = std::any_cast<M>(&value);
  // The pointer form of any_cast gives null for another type, so a wrong value ends as an
  // InvalidData error instead of an exception.
  if (!m)
    return tl::unexpected(
        base::IoError::custom(base::IoErrorKind::InvalidData, "not a sync message"));
  // reserve takes a total capacity, so the room is counted on top of what `out` already holds.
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
  // This must follow the encoding, which still reads the chunk data moved out here. It also runs
  // after a failed encoding, so the buffers return to the pool either way.
  if (blobs_) {
    if (auto* m = std::any_cast<SyncResponse>(&response); m) {
      if (auto* chunks = m->get<SyncResponse::Chunks>()) {
        for (auto& c : chunks->chunks) blobs_->give_back(std::move(c.data));
      }
    }
  }
  return encoded;
}

tl::expected<std::shared_ptr<p2p::ResponseBody>, base::IoError> SyncWireCodec::response_body(
    std::any response) {
  // Anything but a ChunkAnswer is left to the base class.
  if (auto* chunks = std::any_cast<ChunkAnswer>(&response))
    return chunk_answer_body(std::move(*chunks), blobs_, read_ahead_);
  return p2p::Codec::response_body(std::move(response));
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
