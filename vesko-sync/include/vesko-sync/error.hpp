// SyncError: the one error enumeration of peer sync. Display texts reach the user ("  Sync
// failed: ...", warnings, "Error: ..."); causes() gives the chain printed under "Caused by:".
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "vesko-core/error.hpp"

namespace vesko::sync {

class SyncError {
 public:
  // Variants in declared order.
  enum class Kind {
    NetworkIdMismatch,
    HandshakeRejected,
    ConnectionFailed,
    PeerNotFound,
    Timeout,
    Protocol,
    ChunkVerificationFailed,
    Serialization,
    Core,
    Io,
  };

  static SyncError network_id_mismatch(std::string expected, std::string actual) {
    return SyncError(Kind::NetworkIdMismatch, Pair{std::move(expected), std::move(actual)});
  }
  static SyncError handshake_rejected(std::string reason) {
    return SyncError(Kind::HandshakeRejected, std::move(reason));
  }
  static SyncError connection_failed(std::string text) {
    return SyncError(Kind::ConnectionFailed, std::move(text));
  }
  static SyncError peer_not_found(std::string text) {
    return SyncError(Kind::PeerNotFound, std::move(text));
  }
  static SyncError timeout() { return SyncError(Kind::Timeout, Payload{}); }
  static SyncError protocol(std::string text) { return SyncError(Kind::Protocol, std::move(text)); }
  // Both hashes as 64 lowercase hex digits: the one asked for, and the digest of what arrived.
  static SyncError chunk_verification_failed(std::string expected, std::string got) {
    return SyncError(Kind::ChunkVerificationFailed, Pair{std::move(expected), std::move(got)});
  }

  // Lower-level failures convert implicitly so that they propagate as they are.
  SyncError(core::JsonError e) : kind_(Kind::Serialization), payload_(std::move(e)) {}
  SyncError(core::CoreError e) : kind_(Kind::Core), payload_(std::move(e)) {}
  SyncError(base::IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // The text of HandshakeRejected, ConnectionFailed, PeerNotFound and Protocol; empty otherwise.
  const std::string& text() const;
  // The two texts of NetworkIdMismatch (expected, actual) and ChunkVerificationFailed
  // (expected, got); empty otherwise.
  const std::string& first() const;
  const std::string& second() const;
  const core::JsonError* json_error() const { return std::get_if<core::JsonError>(&payload_); }
  const core::CoreError* core_error() const { return std::get_if<core::CoreError>(&payload_); }
  const base::IoError* io_error() const { return std::get_if<base::IoError>(&payload_); }

  // "Handshake rejected: ...", "Request timed out", "Core error: IO error: ...", ...
  std::string display() const;
  // NetworkIdMismatch { expected: "a", actual: "b" }, Timeout, Core(InvalidPassword), ...
  // `alternate` puts every field or value on its own line, indented by four spaces.
  std::string debug(bool alternate = false) const;
  // Display texts of the underlying causes, nearest first: for Core the CoreError and then its
  // own causes; for Serialization and Io the wrapped error; none for the others.
  std::vector<std::string> causes() const;

 private:
  struct Pair {
    std::string a;
    std::string b;
  };
  using Payload = std::variant<std::monostate, std::string, Pair, core::JsonError, core::CoreError,
                               base::IoError>;
  SyncError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

template <class T>
using SyncResult = tl::expected<T, SyncError>;

inline tl::unexpected<SyncError> sync_fail(SyncError e) { return tl::unexpected(std::move(e)); }

}  // namespace vesko::sync
