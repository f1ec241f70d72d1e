// Ed25519 identities, their protobuf public-key form and the peer ids derived from them.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/bytes.hpp"
#include "p2p/error.hpp"

namespace p2p {

// An Ed25519 public key (RFC 8032). The only key type this stack can verify.
class PublicKey {
 public:
  static constexpr std::size_t kSize = 32;
  explicit PublicKey(const std::array<std::uint8_t, kSize>& raw) : raw_(raw) {}

  // The libp2p `PublicKey` message: field 1 KeyType (Ed25519 = 1), field 2 the key bytes.
  Bytes encode_protobuf() const;
  // Accepts the fields in any order and skips unknown ones; refuses other key types.
  static Result<PublicKey> decode_protobuf(ByteView message);

  bool verify(ByteView message, ByteView signature) const;
  const std::array<std::uint8_t, kSize>& raw() const { return raw_; }
  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  std::array<std::uint8_t, kSize> raw_;
};

// An Ed25519 key pair. The secret part stays in a zeroing buffer and is never exposed.
class Keypair {
 public:
  // A fresh identity from the system's secure random source.
  static Keypair generate();
  // The key pair of a 32-byte seed (RFC 8032 secret key); fails on another length.
  static Result<Keypair> from_seed(ByteView seed);

  const PublicKey& public_key() const { return public_; }
  std::array<std::uint8_t, 64> sign(ByteView message) const;

 private:
  Keypair(SecretBytes secret, PublicKey pub) : secret_(std::move(secret)), public_(pub) {}
  SecretBytes secret_;  // libsodium's 64-byte form: seed then public key
  PublicKey public_;
};

// A peer id: the multihash of a public key's protobuf form (identity hash when it is at most
// 42 bytes, as every Ed25519 key is; sha2-256 otherwise).
class PeerId {
 public:
  static PeerId from_public_key(const PublicKey& key);
  // The base58btc text ("12D3KooW..." or "Qm..."). Only identity and sha2-256 multihashes.
  static Result<PeerId> parse(std::string_view text);
  // The binary multihash form.
  static Result<PeerId> from_bytes(ByteView multihash);

  std::string to_base58() const;
  const Bytes& bytes() const { return multihash_; }
  // True when this id names `key` (either hash form).
  bool matches(const PublicKey& key) const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  // Byte order, spelled out: g++ 12 at -O3 warns falsely on the library's vector comparison.
  friend std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) {
    const std::size_t n = std::min(a.multihash_.size(), b.multihash_.size());
    for (std::size_t i = 0; i < n; ++i)
      if (a.multihash_[i] != b.multihash_[i]) return a.multihash_[i] <=> b.multihash_[i];
    return a.multihash_.size() <=> b.multihash_.size();
  }

 private:
  explicit PeerId(Bytes multihash) : multihash_(std::move(multihash)) {}
  Bytes multihash_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::PeerId> {
  std::size_t operator()(const p2p::PeerId& id) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()));
  }
};
