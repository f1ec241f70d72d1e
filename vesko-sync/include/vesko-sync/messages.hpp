// The sync protocol's messages: a request from the syncing node, the answer of the serving node,
// and the chunk records an answer carries. On the wire each is one compact JSON text; reading
// accepts the other forms a peer may send (object members in any order, unknown members skipped,
// the array form of a record, whitespace anywhere between tokens).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "vesko-core/file_entry.hpp"
#include "vesko-core/json_error.hpp"

namespace vesko::sync {

using core::ChunkHash;

struct ChunkData {
  ChunkHash hash{};                // BLAKE3 of `data`, as the sender claims
  std::vector<std::uint8_t> data;  // the stored blob exactly as its chunk file holds it

  friend bool operator==(const ChunkData&, const ChunkData&) = default;
};

struct SyncRequest {
  struct Handshake {
    std::string network_id;
    std::string node_id;
    std::string node_name;
    friend bool operator==(const Handshake&, const Handshake&) = default;
  };
  struct GetIndex {
    friend bool operator==(const GetIndex&, const GetIndex&) = default;
  };
  struct GetChunks {
    std::vector<ChunkHash> hashes;
    friend bool operator==(const GetChunks&, const GetChunks&) = default;
  };

  std::variant<Handshake, GetIndex, GetChunks> value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const SyncRequest&, const SyncRequest&) = default;
};

struct SyncResponse {
  struct HandshakeOk {
    std::string node_id;
    std::string node_name;
    friend bool operator==(const HandshakeOk&, const HandshakeOk&) = default;
  };
  struct HandshakeRejected {
    std::string reason;
    friend bool operator==(const HandshakeRejected&, const HandshakeRejected&) = default;
  };
  struct Index {
    std::vector<core::FileEntry> entries;
    friend bool operator==(const Index&, const Index&) = default;
  };
  struct Chunks {
    std::vector<ChunkData> chunks;
    friend bool operator==(const Chunks&, const Chunks&) = default;
  };
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };

  std::variant<HandshakeOk, HandshakeRejected, Index, Chunks, Error> value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const SyncResponse&, const SyncResponse&) = default;
};

// Compact JSON, appended to `out` (which may hold reserved space).
void write_json(const SyncRequest& message, std::string& out);
void write_json(const SyncResponse& message, std::string& out);
void write_json(const SyncRequest& message, std::vector<std::uint8_t>& out);
void write_json(const SyncResponse& message, std::vector<std::uint8_t>& out);
std::string to_json(const SyncRequest& message);
std::string to_json(const SyncResponse& message);

// The whole text of one message: one value with only whitespace around it.
tl::expected<SyncRequest, core::JsonError> read_request(std::span<const std::uint8_t> text);
tl::expected<SyncResponse, core::JsonError> read_response(std::span<const std::uint8_t> text);

// One-line texts for log lines and error texts: `GetIndex`, `Error { message: "x" }`. As long as
// the message itself for an Index or Chunks; build only when needed.
std::string debug_text(const SyncRequest& message);
std::string debug_text(const SyncResponse& message);
std::string debug_text(const ChunkData& chunk);

}  // namespace vesko::sync
