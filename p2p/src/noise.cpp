/*
 * Runs a three-message Noise XX handshake over X25519, ChaCha20-Poly1305 and SHA-256, then
 * provides the ciphers for transport frames. HandshakeState alternates write_message and
 * read_message, feeding every public key and ciphertext into a running hash and every shared
 * secret into a chaining key; split then turns that key into one CipherState per direction.
 * CipherState counts nonces itself, while CipherLanes seals with copies of its key under nonces
 * set aside by reserve. The payload functions at the end tie a peer's identity key to its
 * handshake key.
 */
#include "p2p/noise.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "protobuf.hpp"

namespace p2p::noise {
namespace {

// Feeding the parts one after another gives the same result as hashing them joined, without
// building a joined buffer. The state is wiped because it is derived from the key.
void hmac(ByteView key, std::initializer_list<ByteView> parts, std::uint8_t out[32]) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (auto p : parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

// HKDF of the Noise framework with two outputs.
void hkdf2(ByteView ck, ByteView ikm, SecretBytes& out1, SecretBytes& out2) {
  SecretBytes temp(32);
  // Extract step: the chaining key is the HMAC key and the new input the message. temp then keys
  // both outputs.
  hmac(ck, {ikm}, temp.data());
  out1 = SecretBytes(32);
  const std::uint8_t one = 1, two = 2;
  hmac(temp.view(), {ByteView(&one, 1)}, out1.data());
  out2 = SecretBytes(32);
  // The second output also covers the first, followed by the byte 2.
  hmac(temp.view(), {out1.view(), ByteView(&two, 1)}, out2.data());
}

// Four zero bytes, then the counter in little-endian order: n = 258 gives 00 00 00 00 02 01 00 00
// 00 00 00 00. Both peers must build it identically or tags will not match.
void make_nonce(std::uint64_t n, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

}  // namespace

DhKeypair DhKeypair::generate() {
  ensure_sodium();
  SecretBytes secret(32);
  // Any 32 random bytes will do, since X25519 clamps the scalar when it is used.
  randombytes_buf(secret.data(), secret.size());
  return from_secret(secret.view());
}

// secret32 must hold 32 bytes, as the scalar multiplication reads that many.
DhKeypair DhKeypair::from_secret(ByteView secret32) {
  ensure_sodium();
  DhKeypair kp;
  kp.secret = SecretBytes(secret32);
  crypto_scalarmult_curve25519_base(kp.public_key.data(), kp.secret.data());
  return kp;
}

// One EVP context per direction for the whole channel: only the nonce changes per frame.
struct CipherState::Context {
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
  ~Context() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

namespace {

// The one cipher both directions use; OpenSSL's EVP ChaCha20-Poly1305 takes 32-byte keys and
// 12-byte nonces, which is the Noise cipher exactly.
bool init_with_key(EVP_CIPHER_CTX* ctx, bool encrypting, ByteView key) {
  // Accepting a null context here lets callers pass the result of EVP_CIPHER_CTX_new straight in.
  if (ctx == nullptr || key.size() != 32) return false;
  const int enc = encrypting ? 1 : 0;
  // The first call selects the cipher and the second sets the key. The nonce is left for each
  // frame.
  return EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, enc) == 1 &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, enc) == 1;
}

tl::unexpected<Error> unavailable() { return fail(Errc::crypto, "noise cipher unavailable"); }

// A body above this runs through EVP in pieces (its lengths are ints).
constexpr std::size_t kEvpPiece = std::size_t{1} << 30;

// Shared body of sealing and opening. It stops before the final step, because the tag is fetched
// after it when sealing but must be supplied before it when opening.
bool run_aead(EVP_CIPHER_CTX* ctx, bool encrypting, const std::uint8_t nonce[12], ByteView ad,
              const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  const int enc = encrypting ? 1 : 0;
  // Passing only a nonce keeps the cipher and key already in the context and restarts it for a new
  // frame.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, enc) != 1) return false;
  int len = 0;
  // A null output pointer marks the bytes as associated data, which has to go in before the body.
  if (!ad.empty() &&
      EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  for (std::size_t at = 0; at < n;) {
    const std::size_t piece = std::min(n - at, kEvpPiece);
    if (EVP_CipherUpdate(ctx, out + at, &len, in + at, static_cast<int>(piece)) != 1) return false;
    at += piece;
  }
  return true;
}

// `out` needs room for the plaintext plus kTagSize; the tag lands directly behind the ciphertext.
bool seal_with(EVP_CIPHER_CTX* ctx, const std::uint8_t nonce[12], ByteView ad, ByteView plaintext,
               std::uint8_t* out) {
  int len = 0;
  return run_aead(ctx, true, nonce, ad, plaintext.data(), plaintext.size(), out) &&
         EVP_CipherFinal_ex(ctx, out + plaintext.size(), &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                             out + plaintext.size()) == 1;
}

// Decrypts into `out` (which may be the ciphertext itself) and checks the tag; on a bad tag the
// plaintext written is garbage that the caller must not use.
bool open_with(EVP_CIPHER_CTX* ctx, const std::uint8_t nonce[12], ByteView ad, ByteView ciphertext,
               std::uint8_t* out) {
  // Callers must have checked that the ciphertext is at least kTagSize long, or this subtraction
  // wraps.
  const std::size_t n = ciphertext.size() - kTagSize;
  std::uint8_t tag[kTagSize];  // EVP takes the expected tag through a pointer to non-const
  std::memcpy(tag, ciphertext.data() + n, kTagSize);
  int len = 0;
  // The expected tag must be set before the final call, which is what compares it.
  return run_aead(ctx, false, nonce, ad, ciphertext.data(), n, out) &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
         EVP_CipherFinal_ex(ctx, out + n, &len) == 1;
}

// A transport frame (no associated data) sealed from the concatenation of `parts`, read in place.
bool seal_parts_with(EVP_CIPHER_CTX* ctx, std::uint64_t n, std::span<const ByteView> parts,
                     std::uint8_t* out) {
  std::uint8_t nonce[12];
  make_nonce(n, nonce);
  // After a failure `ok` stays false and the later EVP calls are skipped, so the result is tested
  // once at the end.
  bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 1) == 1;
  std::size_t at = 0;
  for (const ByteView part : parts) {
    int len = 0;
    // Transport frames are far below EVP's int lengths.
    ok = ok && (part.empty() || EVP_CipherUpdate(ctx, out + at, &len, part.data(),
                                                 static_cast<int>(part.size())) == 1);
    // Parts of 2 and 1000 bytes go to offsets 0 and 2, and the tag to offset 1002.
    at += part.size();
  }
  int len = 0;
  return ok && EVP_CipherFinal_ex(ctx, out + at, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), out + at) == 1;
}

}  // namespace

CipherState::CipherState() = default;

// A constructor cannot return an error, so a failed setup leaves the object marked as keyed but
// without a context. Later calls then report the cipher as unavailable instead of letting
// plaintext through.
CipherState::CipherState(ByteView key) : keyed_(true) {
  ensure_sodium();
  // The unique_ptr frees both contexts if either one fails to take the key.
  auto ctx = std::make_unique<Context>();
  ctx->seal = EVP_CIPHER_CTX_new();
  ctx->open = EVP_CIPHER_CTX_new();
  if (init_with_key(ctx->seal, true, key) && init_with_key(ctx->open, false, key))
    ctx_ = ctx.release();
}

// The source is left without key or counter. Two objects counting from the same nonce under one
// key would reuse nonces, which breaks ChaCha20-Poly1305.
CipherState::CipherState(CipherState&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      keyed_(std::exchange(other.keyed_, false)),
      nonce_(std::exchange(other.nonce_, 0)) {}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
  if (this != &other) {
    // The old context must be freed before its pointer is overwritten; the self-assignment test
    // keeps this from freeing the one about to be taken.
    delete ctx_;
    ctx_ = std::exchange(other.ctx_, nullptr);
    keyed_ = std::exchange(other.keyed_, false);
    nonce_ = std::exchange(other.nonce_, 0);
  }
  return *this;
}

CipherState::~CipherState() { delete ctx_; }

// Appends to `out`. Without a key the plaintext is copied through unchanged, which the handshake
// relies on until its first key exchange.
Result<void> CipherState::encrypt(ByteView ad, ByteView plaintext, Bytes& out) {
  if (!has_key()) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  if (ctx_ == nullptr) return unavailable();
  // Refusing the top value also keeps the increment below from wrapping to 0 and reusing nonces.
  if (nonce_ == UINT64_MAX) return fail(Errc::limit, "noise nonce exhausted");
  std::uint8_t nonce[12];
  make_nonce(nonce_, nonce);
  const std::size_t at = out.size();
  out.resize(at + plaintext.size() + kTagSize);
  if (!seal_with(ctx_->seal, nonce, ad, plaintext, out.data() + at)) {
    // Restores the caller's buffer to its earlier length, so no partial ciphertext stays behind.
    out.resize(at);
    return fail(Errc::crypto, "noise encryption failed");
  }
  // Advanced only on success, so a failed call leaves the counter where it was.
  ++nonce_;
  return {};
}

// Mirror of encrypt: appends the plaintext, and passes input through while there is no key. Frames
// must arrive in the order they were sealed, since the nonce is counted here and not taken from
// the frame.
Result<void> CipherState::decrypt(ByteView ad, ByteView ciphertext, Bytes& out) {
  if (!has_key()) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return {};
  }
  if (ctx_ == nullptr) return unavailable();
  // Must come before the resize below, whose size would otherwise wrap.
  if (ciphertext.size() < kTagSize) return fail(Errc::crypto, "noise frame shorter than its tag");
  if (nonce_ == UINT64_MAX) return fail(Errc::limit, "noise nonce exhausted");
  std::uint8_t nonce[12];
  make_nonce(nonce_, nonce);
  const std::size_t at = out.size();
  out.resize(at + ciphertext.size() - kTagSize);
  if (!open_with(ctx_->open, nonce, ad, ciphertext, out.data() + at)) {
    // Cuts off the unverified plaintext that open_with has already written.
    out.resize(at);
    return fail(Errc::crypto, "noise decryption failed");
  }
  ++nonce_;
  return {};
}

// Writes plaintext.size() + kTagSize bytes to `out`. Unlike encrypt, it fails without a key
// instead of copying through.
Result<void> CipherState::seal(ByteView plaintext, std::uint8_t* out) {
  const ByteView parts[] = {plaintext};
  return seal_parts(parts, out);
}

Result<void> CipherState::seal_parts(std::span<const ByteView> parts, std::uint8_t* out) {
  if (ctx_ == nullptr) return unavailable();
  if (nonce_ == UINT64_MAX) return fail(Errc::limit, "noise nonce exhausted");
  if (!seal_parts_with(ctx_->seal, nonce_, parts, out))
    return fail(Errc::crypto, "noise encryption failed");
  ++nonce_;
  return {};
}

// The plaintext replaces the first frame.size() - kTagSize bytes, and the tag bytes remain behind
// it. After a failure the frame's contents are not usable.
Result<void> CipherState::open_in_place(std::span<std::uint8_t> frame) {
  if (ctx_ == nullptr) return unavailable();
  if (frame.size() < kTagSize) return fail(Errc::crypto, "noise frame shorter than its tag");
  if (nonce_ == UINT64_MAX) return fail(Errc::limit, "noise nonce exhausted");
  std::uint8_t nonce[12];
  make_nonce(nonce_, nonce);
  if (!open_with(ctx_->open, nonce, {}, frame, frame.data()))
    return fail(Errc::crypto, "noise decryption failed");
  ++nonce_;
  return {};
}

// Sets aside a run of nonces for frames sealed elsewhere, such as in CipherLanes. With nonce_ at 5
// and 3 frames it returns 5 and moves on to 8, so the caller owns 5, 6 and 7.
Result<std::uint64_t> CipherState::reserve(std::uint64_t frames) {
  if (ctx_ == nullptr) return unavailable();
  // The last nonce is never used, as for a frame sealed here.
  if (UINT64_MAX - nonce_ < frames) return fail(Errc::limit, "noise nonce exhausted");
  return std::exchange(nonce_, nonce_ + frames);
}

// Each lane owns a whole context because sealing changes it; two frames in progress cannot share
// one.
struct CipherLanes::Lane {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Lane() { EVP_CIPHER_CTX_free(ctx); }
};

CipherLanes::CipherLanes() = default;
CipherLanes::CipherLanes(CipherLanes&&) noexcept = default;
CipherLanes& CipherLanes::operator=(CipherLanes&&) noexcept = default;
CipherLanes::~CipherLanes() = default;

// Only the sealing context is copied, so lanes can encrypt but not decrypt. The nonce counter
// stays with `state`. A failure part way drops the lanes made so far.
Result<CipherLanes> CipherLanes::copy_of(const CipherState& state, std::size_t lanes) {
  if (state.ctx_ == nullptr) return unavailable();
  const EVP_CIPHER_CTX* from = state.ctx_->seal;
  CipherLanes copy;
  for (std::size_t i = 0; i < lanes; ++i) {
    auto lane = std::make_unique<Lane>();
    if (lane->ctx == nullptr || EVP_CIPHER_CTX_copy(lane->ctx, from) != 1) return unavailable();
    copy.lanes_.push_back(std::move(lane));
  }
  return copy;
}

// The nonce is used as given, so the caller must take it from reserve and use it once across all
// lanes. A lane index out of range throws from at().
Result<void> CipherLanes::seal_parts(std::size_t lane, std::uint64_t nonce,
                                     std::span<const ByteView> parts, std::uint8_t* out) {
  if (!seal_parts_with(lanes_.at(lane)->ctx, nonce, parts, out))
    return fail(Errc::crypto, "noise encryption failed");
  return {};
}

// An ephemeral key passed in is used instead of a random one.
HandshakeState::HandshakeState(Role role, DhKeypair static_key, ByteView prologue,
                               std::optional<DhKeypair> ephemeral)
    : role_(role),
      s_(std::move(static_key)),
      e_(ephemeral ? std::move(*ephemeral) : DhKeypair::generate()) {
  ensure_sodium();
  // The name is exactly the hash length, so it is used as h directly.
  static_assert(kProtocolName.size() == 32);
  std::copy(kProtocolName.begin(), kProtocolName.end(), h_.begin());
  // The hash and the chaining key start out equal and diverge from here on.
  ck_ = SecretBytes(ByteView(h_.data(), h_.size()));
  // Mixed in even when empty, as it still changes h. Peers with different prologues get different
  // hashes, and the first encrypted field then fails to open.
  mix_hash(prologue);
}

// h becomes SHA-256(h || data), so it depends on everything mixed so far and on the order.
void HandshakeState::mix_hash(ByteView data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h_.data(), h_.size());
  crypto_hash_sha256_update(&st, data.data(), data.size());
  crypto_hash_sha256_final(&st, h_.data());
}

// The old chaining key and the new input yield the next chaining key and a fresh cipher key,
// replacing the previous cipher.
void HandshakeState::mix_key(ByteView ikm) {
  SecretBytes ck, k;
  hkdf2(ck_.view(), ikm, ck, k);
  ck_ = std::move(ck);
  cipher_ = CipherState(k.view());
}

Result<void> HandshakeState::mix_dh(const SecretBytes& secret, const Key32& remote) {
  SecretBytes shared(32);
  // Nonzero means the result was all zeros, as a low-order remote point gives; such a secret would
  // not depend on our key.
  if (crypto_scalarmult_curve25519(shared.data(), secret.data(), remote.data()) != 0)
    return fail(Errc::crypto, "degenerate Diffie-Hellman result");
  mix_key(shared.view());
  return {};
}

// The hash before this field serves as associated data, and the ciphertext is mixed in afterwards.
// Both peers must keep this order, or their hashes part.
Result<void> HandshakeState::encrypt_and_hash(ByteView plaintext, Bytes& out) {
  const std::size_t at = out.size();
  auto r = cipher_.encrypt(ByteView(h_.data(), h_.size()), plaintext, out);
  if (!r) return r;
  // `out` may already hold earlier fields, so only the bytes added here are hashed.
  mix_hash(ByteView(out.data() + at, out.size() - at));
  return {};
}

Result<Bytes> HandshakeState::decrypt_and_hash(ByteView ciphertext) {
  Bytes plain;
  auto r = cipher_.decrypt(ByteView(h_.data(), h_.size()), ciphertext, plain);
  if (!r) return tl::unexpected(r.error());
  // It hashes the ciphertext, as the writer did, and only once it has been authenticated.
  mix_hash(ciphertext);
  return plain;
}

bool HandshakeState::my_turn() const {
  // Messages 0 and 2 come from the initiator, message 1 from the responder.
  return (step_ % 2 == 0) == (role_ == Role::initiator);
}

// With 16-byte tags and an empty payload the three messages take 32, 96 and 64 bytes. An error
// part way leaves the hash and keys already advanced, so the handshake must be given up, not
// retried.
Result<Bytes> HandshakeState::write_message(ByteView payload) {
  if (finished() || !my_turn()) return fail(Errc::protocol_violation, "not our handshake turn");
  Bytes out;
  if (step_ == 0) {  // -> e
    out.insert(out.end(), e_.public_key.begin(), e_.public_key.end());
    mix_hash(e_.public_key);
  } else if (step_ == 1) {  // <- e, ee, s, es
    out.insert(out.end(), e_.public_key.begin(), e_.public_key.end());
    mix_hash(e_.public_key);
    // re_ is set by now: the turn check means step 1 is reached here only after read_message took
    // the initiator's key.
    if (auto r = mix_dh(e_.secret, *re_); !r) return tl::unexpected(r.error());
    // The first shared secret is in place, so our static key travels encrypted.
    if (auto r = encrypt_and_hash(s_.public_key, out); !r) return tl::unexpected(r.error());
    if (auto r = mix_dh(s_.secret, *re_); !r) return tl::unexpected(r.error());
  } else {  // -> s, se
    if (auto r = encrypt_and_hash(s_.public_key, out); !r) return tl::unexpected(r.error());
    if (auto r = mix_dh(s_.secret, *re_); !r) return tl::unexpected(r.error());
  }
  // In message 0 there is no key yet, so that payload goes out readable by anyone.
  if (auto r = encrypt_and_hash(payload, out); !r) return tl::unexpected(r.error());
  ++step_;
  return out;
}

// Repeats the writer's steps in the same order, since each one changes the hash or key the next
// depends on. Keys are cut from the front of msg, and what remains is the payload.
Result<Bytes> HandshakeState::read_message(ByteView msg) {
  if (finished() || my_turn())
    return fail(Errc::protocol_violation, "not the peer's handshake turn");
  auto take_key = [&](std::size_t n) -> std::optional<ByteView> {
    if (msg.size() < n) return std::nullopt;
    ByteView k = msg.first(n);
    msg = msg.subspan(n);
    return k;
  };
  auto to_key = [](ByteView v) {
    Key32 k{};
    std::copy(v.begin(), v.end(), k.begin());
    return k;
  };
  const auto short_msg = [] { return fail(Errc::invalid_data, "handshake message too short"); };
  if (step_ == 0 || step_ == 1) {
    auto e = take_key(32);
    if (!e) return short_msg();
    re_ = to_key(*e);
    mix_hash(*e);
  }
  if (step_ == 1) {  // initiator reads e, ee, s, es
    if (auto r = mix_dh(e_.secret, *re_); !r) return tl::unexpected(r.error());
    // An encrypted static key is 32 bytes plus its tag, so to_key later receives exactly 32.
    auto s = take_key(32 + kTagSize);
    if (!s) return short_msg();
    auto rs = decrypt_and_hash(*s);
    if (!rs) return tl::unexpected(rs.error());
    rs_ = to_key(*rs);
    // Our ephemeral with their static key gives the secret the responder computed from its static
    // and our ephemeral key.
    if (auto r = mix_dh(e_.secret, *rs_); !r) return tl::unexpected(r.error());
  } else if (step_ == 2) {  // responder reads s, se
    auto s = take_key(32 + kTagSize);
    if (!s) return short_msg();
    auto rs = decrypt_and_hash(*s);
    if (!rs) return tl::unexpected(rs.error());
    rs_ = to_key(*rs);
    // Matches the initiator's last mix_dh, with the two key roles swapped.
    if (auto r = mix_dh(e_.secret, *rs_); !r) return tl::unexpected(r.error());
  }
  auto payload = decrypt_and_hash(msg);
  if (!payload) return payload;
  ++step_;
  return payload;
}

// Returns {sending, receiving}: k1 protects initiator to responder and k2 the other way, hence the
// swap for the responder. Call it once, after the last message, because it wipes the chaining key
// it derives from.
std::pair<CipherState, CipherState> HandshakeState::split() {
  SecretBytes k1, k2;
  hkdf2(ck_.view(), {}, k1, k2);
  ck_.wipe();
  cipher_ = CipherState();
  e_.secret.wipe();
  if (role_ == Role::initiator) return {CipherState(k1.view()), CipherState(k2.view())};
  return {CipherState(k2.view()), CipherState(k1.view())};
}

Bytes encode_payload(const HandshakePayload& payload) {
  Bytes out;
  pb::put_bytes_field(out, 1, payload.identity_key);
  pb::put_bytes_field(out, 2, payload.identity_sig);
  return out;
}

// Unknown fields are skipped, a repeated field keeps its last value and an absent one stays empty.
Result<HandshakePayload> decode_payload(ByteView data) {
  pb::Reader reader(data);
  HandshakePayload p;
  while (auto f = reader.next()) {
    if (f->wire_type != 2) continue;
    if (f->number == 1) p.identity_key.assign(f->bytes.begin(), f->bytes.end());
    if (f->number == 2) p.identity_sig.assign(f->bytes.begin(), f->bytes.end());
  }
  // next() also returns nothing on malformed input, so the end of the loop alone does not mean
  // success.
  if (reader.failed()) return fail(Errc::invalid_data, "malformed handshake payload");
  return p;
}

// Signs the prefix and our Noise static key with the identity key, which proves that the
// identity's owner chose this static key.
Bytes make_signed_payload(const Keypair& identity, const Key32& static_public) {
  Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), static_public.begin(), static_public.end());
  const auto sig = identity.sign(msg);
  return encode_payload({identity.public_key().encode_protobuf(), Bytes(sig.begin(), sig.end())});
}

// Returns the peer's identity key once its signature is checked. The signed text is rebuilt from
// the static key seen in this handshake, so a payload copied from a peer with another static key
// fails.
Result<PublicKey> verify_payload(ByteView payload, const Key32& remote_static) {
  auto p = decode_payload(payload);
  if (!p) return tl::unexpected(p.error());
  auto key = PublicKey::decode_protobuf(p->identity_key);
  if (!key) return tl::unexpected(key.error());
  Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), remote_static.begin(), remote_static.end());
  if (!key->verify(msg, p->identity_sig))
    return fail(Errc::crypto, "handshake signature does not verify");
  return *key;
}

}  // namespace p2p::noise
