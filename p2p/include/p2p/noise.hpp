// The Noise XX handshake "Noise_XX_25519_ChaChaPoly_SHA256" and its cipher states, as a pure
// state machine (no I/O), plus the libp2p handshake payload.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "p2p/bytes.hpp"
#include "p2p/error.hpp"
#include "p2p/identity.hpp"

namespace p2p::noise {

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t kMaxFrame = 65535;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxPlaintext = kMaxFrame - kTagSize;
inline constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";

using Key32 = std::array<std::uint8_t, 32>;

// An X25519 key pair; the secret is zeroed on drop.
struct DhKeypair {
  SecretBytes secret;
  Key32 public_key{};
  static DhKeypair generate();
  static DhKeypair from_secret(ByteView secret32);
};

// ChaCha20-Poly1305 with the Noise nonce (4 zero bytes, 8-byte little-endian counter), by
// OpenSSL's EVP cipher, which runs the vector units this machine has. The key lives only in the
// cipher context, which OpenSSL wipes when it is freed. Move-only; one thread at a time.
class CipherState {
 public:
  CipherState();
  explicit CipherState(ByteView key);
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  ~CipherState();
  bool has_key() const { return keyed_; }
  // Appends ciphertext and tag to `out`. Without a key the plaintext passes unchanged.
  Result<void> encrypt(ByteView ad, ByteView plaintext, Bytes& out);
  Result<void> decrypt(ByteView ad, ByteView ciphertext, Bytes& out);
  // Transport frames, with no associated data: seals plaintext.size() bytes from `plaintext`
  // into `out`, which has room for them and the tag after them (`out` may be `plaintext`).
  Result<void> seal(ByteView plaintext, std::uint8_t* out);
  // The same for the concatenation of `parts`, read in place.
  Result<void> seal_parts(std::span<const ByteView> parts, std::uint8_t* out);
  // Opens `frame` (ciphertext and tag) in place; its first frame.size() - kTagSize bytes are then
  // the plaintext. A frame that does not authenticate fails and leaves the counter as it was.
  Result<void> open_in_place(std::span<std::uint8_t> frame);
  std::uint64_t nonce() const { return nonce_; }
  // Takes the next `frames` nonces for frames sealed through CipherLanes and returns
  // the first; fails where they would run past the last nonce.
  Result<std::uint64_t> reserve(std::uint64_t frames);

 private:
  friend class CipherLanes;
  struct Context;
  // Null without a key, and also when OpenSSL could not set the key up: every operation of a
  // keyed state then fails rather than pass anything in the clear.
  Context* ctx_ = nullptr;  // owned
  bool keyed_ = false;
  std::uint64_t nonce_ = 0;
};

// Transport frames sealed away from their CipherState, several at once: each lane holds
// a copy of the state's key in a cipher context of its own, and each call names the frame's
// nonce (taken from the state by `reserve`). One thread at a time per lane; lanes are
// independent. Move-only; OpenSSL wipes the copies when they are freed.
class CipherLanes {
 public:
  CipherLanes();
  CipherLanes(CipherLanes&&) noexcept;
  CipherLanes& operator=(CipherLanes&&) noexcept;
  ~CipherLanes();
  // `lanes` copies of `state`'s sealing context; fails where the state has no key or OpenSSL
  // cannot copy it.
  static Result<CipherLanes> copy_of(const CipherState& state, std::size_t lanes);
  std::size_t size() const { return lanes_.size(); }
  // As CipherState::seal_parts, at `nonce`.
  Result<void> seal_parts(std::size_t lane, std::uint64_t nonce, std::span<const ByteView> parts,
                          std::uint8_t* out);

 private:
  struct Lane;
  std::vector<std::unique_ptr<Lane>> lanes_;
};

enum class Role { initiator, responder };

class HandshakeState {
 public:
  // `ephemeral` is drawn from the secure random source unless given (for known-answer tests).
  HandshakeState(Role role, DhKeypair static_key, ByteView prologue,
                 std::optional<DhKeypair> ephemeral = std::nullopt);

  // The next handshake message carrying `payload`; fails when it is not this side's turn.
  Result<Bytes> write_message(ByteView payload);
  // Reads the peer's next message and returns its payload.
  Result<Bytes> read_message(ByteView message);

  bool finished() const { return step_ == 3; }
  // The transport ciphers (send, receive) once finished; the handshake keys are wiped.
  std::pair<CipherState, CipherState> split();
  const Key32& handshake_hash() const { return h_; }
  const std::optional<Key32>& remote_static() const { return rs_; }

 private:
  void mix_hash(ByteView data);
  void mix_key(ByteView ikm);
  Result<void> mix_dh(const SecretBytes& secret, const Key32& remote);
  Result<void> encrypt_and_hash(ByteView plaintext, Bytes& out);
  Result<Bytes> decrypt_and_hash(ByteView ciphertext);
  bool my_turn() const;

  Role role_;
  DhKeypair s_;
  DhKeypair e_;
  std::optional<Key32> re_;
  std::optional<Key32> rs_;
  SecretBytes ck_;
  Key32 h_{};
  CipherState cipher_;
  int step_ = 0;  // messages processed
};

// The libp2p NoiseHandshakePayload.
struct HandshakePayload {
  Bytes identity_key;  // PublicKey protobuf
  Bytes identity_sig;
};
Bytes encode_payload(const HandshakePayload& payload);
// Skips unknown fields (the extensions field included).
Result<HandshakePayload> decode_payload(ByteView data);

// Our payload for `static_public`, signed with `identity`.
Bytes make_signed_payload(const Keypair& identity, const Key32& static_public);
// Checks the remote payload against the static key the handshake authenticated and returns
// the remote identity.
Result<PublicKey> verify_payload(ByteView payload, const Key32& remote_static);

}  // namespace p2p::noise
